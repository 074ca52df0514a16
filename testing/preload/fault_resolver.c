/* A preload library for end-to-end tests: makes one host name resolve to
 * 127.0.0.1 while the control file is absent, and fail with EAI_NONAME while
 * it exists, so a test can take the API server's name away and give it back
 * without asking any real DNS server. Every other name goes to the real
 * resolver.
 *
 *   FAULT_RESOLVER_HOST     the host name to control
 *   FAULT_RESOLVER_CONTROL  path of the control file
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <netdb.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

typedef int (*getaddrinfo_fn)(const char*, const char*, const struct addrinfo*, struct addrinfo**);

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** res) {
  getaddrinfo_fn real = (getaddrinfo_fn)dlsym(RTLD_NEXT, "getaddrinfo");
  if (real == NULL) return EAI_SYSTEM;
  const char* host = getenv("FAULT_RESOLVER_HOST");
  const char* control = getenv("FAULT_RESOLVER_CONTROL");
  if (node == NULL || host == NULL || control == NULL || strcasecmp(node, host) != 0) {
    return real(node, service, hints, res);
  }
  if (access(control, F_OK) == 0) return EAI_NONAME;
  struct addrinfo h;
  memset(&h, 0, sizeof h);
  if (hints != NULL) h = *hints;
  /* Only the IPv4 loopback address: the fake server listens there. */
  h.ai_family = AF_INET;
  h.ai_flags |= AI_NUMERICHOST;
  return real("127.0.0.1", service, &h, res);
}
