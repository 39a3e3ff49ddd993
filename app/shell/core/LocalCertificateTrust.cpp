#include "app/shell/core/LocalCertificateTrust.h"

#include <optional>
#include <string>

#include "app/shell/core/CertificatePair.h"
#include "app/shell/core/WebOrigin.h"

bool IsLocalServerCertificate(std::string_view url, int httpsPort, std::string_view certificateDer) {
  if (httpsPort <= 0 || certificateDer.empty()) return false;
  const std::optional<WebOrigin> origin = WebOrigin::Of(url);
  if (!origin || !origin->IsLocalServer("https", httpsPort)) return false;
  return CertificatePair::ForPort(httpsPort).CertificateDer() == certificateDer;
}
