#include "app/shell/core/LocalCertificateTrust.h"

#include <optional>
#include <string>

#include "app/shell/core/CertificatePair.h"
#include "app/shell/core/ChannelPolicy.h"

bool IsLocalServerCertificate(std::string_view url, int httpsPort, std::string_view certificateDer) {
  if (httpsPort <= 0 || certificateDer.empty()) return false;
  const std::optional<std::string> origin = OriginOf(url);
  if (!origin || origin->rfind("https://", 0) != 0 ||
      !pemu::IsLocalServerHost(std::string_view(*origin).substr(8), httpsPort)) {
    return false;
  }
  return CertificatePair::ForPort(httpsPort).CertificateDer() == certificateDer;
}
