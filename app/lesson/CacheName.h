// Where a downloaded sentence file or package lies in the cache folder: the
// URL's path (with its query, percent escapes decoded) made into one file
// name. The host takes no part in the name, so two URLs of one list can meet
// on one name; CacheNames then gives the later URL a name of its own.
//
//   SplitUrl("https://lessons.example/u1/s3.vda?v=2")->path  == "/u1/s3.vda?v=2"
//   CacheStem("/c/", "/u1/s3.vda?v=2", ".vda")               == "/c/-u1-s3_vda-v=2"
//   CacheStem("/c/", "/u1/s3.vda", ".vda")                   == "/c/-u1-s3"
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

struct UrlParts {
  std::string scheme;  // "http" or "https", lower case
  std::string host;
  int port = 0;      // the scheme's port when the URL names none
  std::string path;  // from the first '/' after the host, query included, decoded
};

// Splits an http or https URL (UTF-8). Nothing for any other scheme, a URL
// without a host, or a port that is not a number from 1 to 65535. As in a
// browser, a backslash ends the host like '/'.
std::optional<UrlParts> SplitUrl(std::string_view url);

// The cache folder followed by path made into a file name: the extension
// (".vda" for a sentence file, "vdas" for a package, whose dot stays) is cut
// when the path ends in it, then each of " # % * / : < > ? \ | and every
// control byte becomes '-' and each '.' becomes '_'.
std::string CacheStem(const std::string& cacheFolder, std::string_view path,
                      std::string_view extension);

// The cache files of one list of URLs, one file per distinct URL. A URL gets
// stem + extension unless another URL of the list has that name already;
// then it gets stem + "~" + eight hex digits of a hash of the URL (the next
// free one) + extension.
//
//   CacheNames names;
//   names.Claim(url, CacheStem(folder, parts->path, ".vda"), ".vda");
class CacheNames {
 public:
  std::string Claim(const std::string& url, const std::string& stem, std::string_view extension);

 private:
  std::map<std::string, std::string> m_owners;  // file name -> the URL it holds
};
