/*
 * Builds the kubeconfig text and keeps temporary files on disk for as long as a ScratchDir lives.
 * create() has to succeed before write(), which puts its files under the path stored there. The
 * destructor removes what write() recorded.
 */
#include "kubeconfig_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <unistd.h>

#include "support/os_error.h"

namespace fakecluster {

std::string kubeconfigText(const std::string& serverUrl, const std::string& caFile) {
  std::string text =
      "apiVersion: v1\n"
      "kind: Config\n"
      "current-context: fakecluster\n"
      "clusters:\n"
      "- name: fakecluster\n"
      "  cluster:\n"
      "    server: " + serverUrl + "\n";
  if (!caFile.empty()) text += "    certificate-authority: " + caFile + "\n";
  text +=
      "contexts:\n"
      "- name: fakecluster\n"
      "  context:\n"
      "    cluster: fakecluster\n"
      "    user: fakecluster\n"
      "users:\n"
      "- name: fakecluster\n"
      "  user: {}\n";
  return text;
}

Error writeTextFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  // One check after close() covers a failed open, write or final flush, since the stream keeps its
  // error state.
  if (!out) return Error("cannot write " + path);
  return {};
}

ScratchDir::~ScratchDir() {
  // Files go first, because rmdir only removes an empty directory.
  for (const auto& f : files_) ::unlink(f.c_str());
  if (!path_.empty()) ::rmdir(path_.c_str());
}

Error ScratchDir::create() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp fills in the X's in place.
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/fakecluster-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return Error("cannot make a directory like " + tmpl + ": " + systemErrorText(errno));
  // Set only on success, so a failed create() leaves the destructor no directory to remove.
  path_ = tmpl;
  return {};
}

std::pair<std::string, Error> ScratchDir::write(const std::string& name, const std::string& text) {
  const std::string file = path_ + "/" + name;
  if (Error err = writeTextFile(file, text)) return {"", err};
  files_.push_back(file);
  return {file, {}};
}

}  // namespace fakecluster
