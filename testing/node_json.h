// Realistic object JSON, sized and shaped like what a production API server
// sends: a Node of 10-15 KB (labels, annotations with embedded JSON text,
// capacity, five conditions with Ready last, addresses, nodeInfo and ~40
// images), namespaces and the managed pod. Deterministic for an index, so
// benchmarks and the simulated cluster see the same bytes run after run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "testing/fake_api_server.h"

namespace fake {

// The name of the index-th node: a cloud-style host name.
std::string realisticNodeName(int index);

// Every field that varies between nodes or over time; the rest is derived
// from `index`. Conditions are rendered in the given order; pass
// realisticConditions() for the usual five.
struct RealisticNode {
  int index = 0;
  std::string name;       // "" = realisticNodeName(index)
  std::string uid;        // "" = derived from index
  uint64_t resourceVersion = 1;
  std::string created;    // RFC 3339; "" = derived from index
  std::string heartbeat;  // RFC 3339; "" = a fixed time
  std::string transition; // RFC 3339; "" = created
  std::vector<Condition> conditions;
  bool withTypeMeta = true;  // kind/apiVersion: on single objects and watch events, not in list items
};

// MemoryPressure, DiskPressure, PIDPressure, NetworkUnavailable "False" and
// Ready "True"/"False" last.
std::vector<Condition> realisticConditions(bool ready);

std::string realisticNodeJson(const RealisticNode& node);
// One Node object (with kind and apiVersion), compact.
std::string realisticNodeJson(int index, bool ready, uint64_t resourceVersion);
// A NodeList of `count` nodes (indexes 0..count-1); every notReadyEvery-th
// node (indexes notReadyEvery-1, 2*notReadyEvery-1, ...) is NotReady; 0 = none.
std::string realisticNodeListJson(int count, int notReadyEvery);

// A Namespace as the server lists it (managedFields included), ~600 bytes.
std::string realisticNamespaceJson(const std::string& name, uint64_t resourceVersion,
                                   bool withTypeMeta);
// A NamespaceList of ns-00000 ... named namespaces.
std::string realisticNamespaceListJson(int count);
std::string realisticNamespaceName(int index);

// A managed pod bound to nodeName ("" = pending), ~4 KB, with typeMeta.
std::string realisticPodJson(const std::string& ns, const std::string& name,
                             const std::string& nodeName, const std::string& created,
                             uint64_t resourceVersion);

}  // namespace fake
