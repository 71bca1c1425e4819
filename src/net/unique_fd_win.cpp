#include <io.h>

#include "net/unique_fd.h"

// Windows: a C runtime descriptor (files, pipes). Sockets are handles of
// another kind there (net/udp_socket.h owns its own).
namespace lumeway {

void close_descriptor(int fd) noexcept { ::_close(fd); }

}  // namespace lumeway
