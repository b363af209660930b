// The rounded panel that frames the main window's cards. Main thread.
#pragma once

#include <QFrame>

class Card : public QFrame {
    Q_OBJECT

public:
    explicit Card(QWidget *parent = nullptr, int padding = 22);
};
