// What a host process (any of its roles) sets up first, while it has one
// thread. One source file per system implements it.
#pragma once

namespace lumeway {

// POSIX: a write to a closed pipe fails instead of ending the process;
// GnuTLS (loaded with libcurl, never used) is kept from setting itself up;
// SSL_CERT_FILE is pointed at the system's CA file where the TLS library
// needs it (choose_ca_file). Windows: nothing (WinHTTP uses the system's
// store).
void prepare_host_process();

}  // namespace lumeway
