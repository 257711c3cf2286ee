// Options of IP address fields, and the IPv6 form every IP value takes.
#pragma once

#include <array>
#include <cstdint>

namespace scrivel::schema {

class IpAddrOptions {
 public:
  // Nothing enabled.
  IpAddrOptions() = default;

  IpAddrOptions& set_fast(bool on = true) {
    fast_ = on;
    return *this;
  }
  IpAddrOptions& set_stored(bool on = true) {
    stored_ = on;
    return *this;
  }
  IpAddrOptions& set_indexed(bool on = true) {
    indexed_ = on;
    return *this;
  }
  IpAddrOptions& set_fieldnorms(bool on = true) {
    fieldnorms_ = on;
    return *this;
  }

  bool is_fast() const { return fast_; }
  bool is_stored() const { return stored_; }
  bool is_indexed() const { return indexed_; }
  // Unlike numeric fields, the flag counts by itself.
  bool fieldnorms() const { return fieldnorms_; }

  friend bool operator==(const IpAddrOptions&, const IpAddrOptions&) = default;

 private:
  bool fast_ = false;
  bool stored_ = false;
  bool indexed_ = false;
  bool fieldnorms_ = false;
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
