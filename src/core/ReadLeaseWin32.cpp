// The Windows form of the read lease: a handle on the file, open for reading, that shares it with
// readers (and renaming) only. Windows refuses it while another program has the file open for
// writing, and, while it is held, refuses every open for writing: no writer can come in between,
// so there is no break to be told of.
#include "core/ReadLease.h"

#include <io.h>

#include "core/PlatformWin32.h"

namespace zavrin {

ReadLease::Outcome ReadLease::Take(int fd) {
    Release();
    const HANDLE file = HandleOf(fd);
    if (file == INVALID_HANDLE_VALUE) return Outcome::Unavailable;
    // The open file itself, opened again: not its name, which may lead elsewhere by now.
    const HANDLE held = ReOpenFile(file, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, 0);
    if (held == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_SHARING_VIOLATION ? Outcome::BeingWritten : Outcome::Unavailable;
    m_fd = DescriptorOf(held);
    return m_fd >= 0 ? Outcome::Held : Outcome::Unavailable;
}

bool ReadLease::Intact() const {
    // Held, no writer can have opened the file since.
    return m_fd >= 0;
}

void ReadLease::Release() noexcept {
    if (m_fd < 0) return;
    _close(m_fd);
    m_fd = -1;
}

}  // namespace zavrin
