// Which certificate errors of the embedded browser are trusted: only those of
// the secure local server itself, that is an https URL of localhost,
// 127.0.0.1 or [::1] on that server's port whose certificate is exactly the
// one in the port's certificate pair (which the certificate tool made). The
// page's requests to https://localhost:HSPort reach the browser's
// certificate-error handler on Qt 6.4 (main frame, frames and requests from
// scripts alike); every other certificate error is refused.
#pragma once

#include <string_view>

// httpsPort: the secure server's port, 0 when it has none (nothing trusted).
bool IsLocalServerCertificate(std::string_view url, int httpsPort, std::string_view certificateDer);
