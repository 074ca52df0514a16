#include "kube/config/kubeconfig.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "kube/config/kubeconfig_checks.h"
#include "kube/config/kubeconfig_entries.h"
#include "kube/config/service_account.h"
#include "support/file_contents.h"
#include "support/os_error.h"
#include "support/result.h"

namespace rebalancer::kube {

namespace {

// Kubeconfig files are a few kilobytes; this only guards memory against a
// path that names something huge.
constexpr size_t kMaxKubeconfigBytes = 16 << 20;

Error loadingError(const std::string& path, const Error& cause) {
  return Error("error loading config file \"" + path + "\": " + cause.message());
}

// The directory relative paths in the file are taken against, made absolute
// so that they do not depend on the working directory later.
std::string baseDirOf(const std::string& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) absolute = path;
  return absolute.lexically_normal().parent_path().string();
}

}  // namespace

Result<bool> isExist(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return {true, Error()};
  int err = errno;
  if (err == ENOENT) return {false, Error()};
  return {false, osPathError("stat", path, err)};
}

Error createEmptyFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    int err = errno;
    return osPathError("open", path, err);
  }
  ::close(fd);
  return Error();
}

Result<ClientConfig> loadClientConfig(const std::string& path, const std::string& serviceAccountDir,
                                                const Environment& env) {
  return loadClientConfigForContext(path, "", serviceAccountDir, env);
}

Result<ClientConfig> loadClientConfigForContext(const std::string& path, const std::string& context,
                                                          const std::string& serviceAccountDir,
                                                          const Environment& env) {
  // The file may have gone since start-up looked at it; say so in the
  // system's words rather than as a loading error.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    int err = errno;
    return {ClientConfig{}, osPathError("stat", path, err)};
  }

  auto [text, readErr] = readFileContents(path, kMaxKubeconfigBytes);
  if (readErr) return {ClientConfig{}, loadingError(path, readErr)};

  auto [entries, decodeErr] = decodeKubeconfig(text, baseDirOf(path));
  if (decodeErr) return {ClientConfig{}, loadingError(path, decodeErr)};

  auto [selected, checkErr] = selectClientConfig(entries, context);
  if (checkErr) return {ClientConfig{}, checkErr};
  if (selected) return {std::move(*selected), Error()};

  // Nothing selected: a pod's own service account stands in for the file.
  if (serviceAccountAvailable(serviceAccountDir, env)) return serviceAccountConfig(serviceAccountDir, env);
  return {ClientConfig{},
          Error("invalid configuration: no configuration has been provided, try setting KUBERNETES_MASTER "
                "environment variable")};
}

}  // namespace rebalancer::kube
