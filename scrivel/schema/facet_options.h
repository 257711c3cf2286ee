// Options of facet fields. Facets are always indexed and always a column;
// only storing them is optional.
#pragma once

namespace scrivel::schema {

class FacetOptions {
 public:
  FacetOptions() = default;

  FacetOptions& set_stored(bool on = true) {
    stored_ = on;
    return *this;
  }
  bool is_stored() const { return stored_; }

  friend bool operator==(const FacetOptions&, const FacetOptions&) = default;

 private:
  bool stored_ = false;
};

}  // namespace scrivel::schema
