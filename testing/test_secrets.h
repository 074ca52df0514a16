// Every credential the tests hand to the client or the fake API server, in
// one place. They go into kubeconfig files, client configurations and server
// options only, never into a test's output: scripts/check_secrets.sh reads
// the quoted values of the kSecret... constants below and fails when any of
// them shows up in a test log. Keep each value distinctive (at least 12
// characters), so a match is never an accident.
#pragma once

namespace testing_support {

// Bearer tokens.
inline constexpr const char* kSecretClientToken = "s3cret-token-4711-client";
inline constexpr const char* kSecretE2eToken = "e2e-secret-token-4f1c";
inline constexpr const char* kSecretRbacToken = "rbac-secret-token-93ad";
inline constexpr const char* kSecretFaultToken = "fault-secret-token-5b07";
// Basic credentials' password.
inline constexpr const char* kSecretBasicPassword = "basic-pa55-secret-81c2";
// The test registry's password, and a wrong one for the same user.
inline constexpr const char* kSecretRegistryPassword = "registry-pa55-secret-6e1d";
inline constexpr const char* kSecretRegistryWrongPassword = "registry-wrong-secret-0a9b";

}  // namespace testing_support
