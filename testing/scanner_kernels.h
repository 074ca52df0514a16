// The JSON scanner's kernels that this CPU runs, each once, the best first:
// AVX2 (where the CPU has it), SSE2 and the portable one on x86-64; NEON and
// the portable one on arm64. A kernel the CPU lacks falls back to the best,
// so asking for every one and keeping the distinct names gives the list. For
// the tests that hold the kernels to each other, and the benchmarks.
#pragma once

#include <string>
#include <vector>

#include "kube/json/json_scan.h"

namespace testing_support {

inline std::vector<rebalancer::kube::JsonScanner::Kernel> scannerKernels() {
  using rebalancer::kube::JsonScanner;
  std::vector<JsonScanner::Kernel> kernels;
  std::vector<std::string> names;
  for (auto k : {JsonScanner::Kernel::Best, JsonScanner::Kernel::Avx2, JsonScanner::Kernel::Sse2,
                 JsonScanner::Kernel::Neon, JsonScanner::Kernel::Portable}) {
    const std::string name = JsonScanner(k).kernelName();
    bool seen = false;
    for (const auto& n : names) seen = seen || n == name;
    if (seen) continue;
    names.push_back(name);
    kernels.push_back(k);
  }
  return kernels;
}

}  // namespace testing_support
