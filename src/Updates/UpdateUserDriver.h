// The updater's own way of telling the user something (the windows give it a dialog; without
// one the alert goes to the system log), and the delegate told after each alert. Main thread.
#pragma once

#include <QString>

#include <functional>

struct UpdateAlert {
    enum class Kind { upToDate, updateAvailable, updateFailed, installFailed };
    Kind kind;
    QString title;
    QString message;
};

class UserDriverDelegate {
public:
    virtual ~UserDriverDelegate() = default;
    virtual void standardUserDriverDidShowModalAlert() = 0;
};

class UpdateUserDriver {
public:
    using Presenter = std::function<void(const UpdateAlert &)>;

    explicit UpdateUserDriver(UserDriverDelegate *delegate = nullptr) : m_delegate(delegate) { }

    // The windows install a dialog here; by default alerts are written to the system log.
    void setPresenter(Presenter presenter) { m_presenter = std::move(presenter); }

    void showAlert(const UpdateAlert &alert);

private:
    UserDriverDelegate *m_delegate;
    Presenter m_presenter;
};
