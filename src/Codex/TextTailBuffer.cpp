/*
 * Appends under a lock, then cuts from the front: with a limit of 4, "abc" followed by "def"
 * leaves "cdef".
 */
#include "Codex/TextTailBuffer.h"

#include <QString>

void TextTailBuffer::append(std::string_view bytes)
{
    std::lock_guard lock(m_mutex);
    m_data.append(bytes);
    if (m_data.size() > m_limit)
        m_data.erase(0, m_data.size() - m_limit);
}

std::string TextTailBuffer::text() const
{
    std::lock_guard lock(m_mutex);
    return QString::fromUtf8(m_data.data(), qsizetype(m_data.size())).toStdString();
}

size_t TextTailBuffer::size() const
{
    std::lock_guard lock(m_mutex);
    return m_data.size();
}
