// Options of IP address fields (nothing enabled by default), and the IPv6
// form every IP value takes.
#pragma once

#include <array>
#include <cstdint>

#include "scrivel/schema/field_flags.h"

namespace scrivel::schema {

class IpAddrOptions : public FieldFlags<IpAddrOptions> {
 public:
  // Unlike numeric fields, the flag counts by itself.
  bool fieldnorms() const { return fieldnorms_flag(); }

  friend bool operator==(const IpAddrOptions&, const IpAddrOptions&) = default;
};

// An IPv6 address as its 16 octets in network order. IP values are stored,
// indexed and compared in this form.
using Ipv6Addr = std::array<std::uint8_t, 16>;

// The IPv4-mapped IPv6 address ::ffff:a.b.c.d.
constexpr Ipv6Addr into_ipv6_addr(const std::array<std::uint8_t, 4>& ipv4) {
  return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, ipv4[0], ipv4[1], ipv4[2], ipv4[3]};
}
constexpr Ipv6Addr into_ipv6_addr(const Ipv6Addr& ipv6) { return ipv6; }

}  // namespace scrivel::schema
