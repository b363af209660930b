/*
 * Stores the composer's text and signals only on a real change.
 */
#include "Backend/Store/ComposerViewState.h"

void ComposerViewState::setTextInput(std::string text)
{
    if (text == m_textInput)
        return;
    m_textInput = std::move(text);
    emit textInputChanged();
}
