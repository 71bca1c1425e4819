#include <winsock2.h>

#include <io.h>

#include "net/unique_fd.h"

// Windows: a C runtime descriptor (files, pipes) or a Winsock socket, each
// closed its own way.
namespace lumeway {

void close_descriptor(int fd) noexcept { ::_close(fd); }

void close_socket(int fd) noexcept { ::closesocket(static_cast<SOCKET>(fd)); }

}  // namespace lumeway
