/*
 * Makes a directory with mkdtemp and removes it through removeNow, which the destructor and move
 * assignment share. An empty path_ marks an object that owns nothing, and keep_ moves along with
 * the path.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "platform/host.h"

namespace syncagent::testsupport {

TempDir::TempDir(std::string_view prefix, const std::filesystem::path& parent) {
  std::filesystem::path base = parent.empty() ? std::filesystem::path(platform::TempDir()) : parent;
  std::string tmpl = (base / prefix).string() + "-XXXXXX";
  // mkdtemp replaces the X characters in place, so afterwards tmpl holds the real name.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    throw std::runtime_error("cannot make a temporary directory " + tmpl + ": " +
                             std::strerror(errno));
  }
  path_ = tmpl;
}

TempDir TempDir::Adopt(std::filesystem::path existing) {
  return TempDir(Adopted{}, std::move(existing));
}

TempDir::~TempDir() { removeNow(); }

// exchange leaves the source's path empty for certain, which a plain move does not promise;
// otherwise both objects could remove the directory.
TempDir::TempDir(TempDir&& other) noexcept
    : path_(std::exchange(other.path_, {})), keep_(other.keep_) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    removeNow();
    path_ = std::exchange(other.path_, {});
    keep_ = other.keep_;
  }
  return *this;
}

namespace {

// Gives the owner full access to `p` and everything below it (a test may have taken it away to
// provoke an error), without following symbolic links.
void grantOwnerAccess(const std::filesystem::path& p) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(p, ec))) return;
  // Must come before the listing, which needs read and search permission on `p`.
  fs::permissions(p, fs::perms::owner_all, fs::perm_options::add, ec);
  for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
    grantOwnerAccess(it->path());
  }
}

}  // namespace

void TempDir::removeNow() {
  if (path_.empty() || keep_) return;
  std::error_code ec;
  if (std::filesystem::remove_all(path_, ec) == static_cast<std::uintmax_t>(-1) || ec) {
    grantOwnerAccess(path_);
    std::filesystem::remove_all(path_, ec);
  }
  path_.clear();
}

}  // namespace syncagent::testsupport
