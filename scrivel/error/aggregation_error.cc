/*
 * Builds aggregation errors and renders them as text. Each factory sets the kind and only the
 * fields that kind uses; display and debug then switch on the kind to pick the fields to read. A
 * new kind therefore needs a factory and a case in both switches.
 */
#include "scrivel/error/aggregation_error.h"

#include <stdexcept>

#include "scrivel/common/debug_text.h"

namespace scrivel::error {

using common::debug_quoted;

AggregationError AggregationError::internal_error(std::string text) {
  AggregationError e(Kind::InternalError);
  e.text_ = std::move(text);
  return e;
}

AggregationError AggregationError::invalid_request(std::string text) {
  AggregationError e(Kind::InvalidRequest);
  e.text_ = std::move(text);
  return e;
}

AggregationError AggregationError::date_histogram_parse_error(std::shared_ptr<const ErrorCause> parse_error) {
  // Rejected here because display and debug dereference the parse error without checking it.
  if (!parse_error) throw std::invalid_argument("AggregationError: missing parse error");
  AggregationError e(Kind::DateHistogramParseError);
  e.parse_error_ = std::move(parse_error);
  return e;
}

AggregationError AggregationError::memory_exceeded(common::ByteCount limit, common::ByteCount current) {
  AggregationError e(Kind::MemoryExceeded);
  // Kept as a plain byte number in the field that bucket limits also use; the kind tells which
  // unit applies, and the text functions wrap it in a ByteCount again.
  e.limit_ = limit.get_bytes();
  e.current_ = current.get_bytes();
  return e;
}

AggregationError AggregationError::bucket_limit_exceeded(std::uint32_t limit, std::uint32_t current) {
  AggregationError e(Kind::BucketLimitExceeded);
  e.limit_ = limit;
  e.current_ = current;
  return e;
}

std::string AggregationError::display() const {
  switch (kind_) {
    case Kind::InternalError: return "InternalError: " + debug_quoted(text_);
    case Kind::InvalidRequest: return "InvalidRequest: " + debug_quoted(text_);
    // The cause appears in its debug form even in the display text.
    case Kind::DateHistogramParseError: return "Date histogram parse error: " + parse_error_->debug();
    case Kind::MemoryExceeded:
      return "Aborting aggregation because memory limit was exceeded. Limit: " +
             common::ByteCount(limit_).human_readable() + ", Current: " + common::ByteCount(current_).human_readable();
    case Kind::BucketLimitExceeded:
      // Plain counts, without byte units: limit 10 and current 11 end the text with "Limit: 10,
      // Current: 11".
      return "Aborting aggregation because bucket limit was exceeded. Limit: " + std::to_string(limit_) +
             ", Current: " + std::to_string(current_);
  }
  // Each of the five kinds returns above, so this is reached only if the kind holds some other
  // value.
  return {};
}

std::string AggregationError::debug() const {
  switch (kind_) {
    case Kind::InternalError: return "InternalError(" + debug_quoted(text_) + ")";
    // The same text takes another shape here: x gives InvalidRequest("x"), where display gives
    // InvalidRequest: "x".
    case Kind::InvalidRequest: return "InvalidRequest(" + debug_quoted(text_) + ")";
    case Kind::DateHistogramParseError: return "DateHistogramParseError(" + parse_error_->debug() + ")";
    case Kind::MemoryExceeded:
      return "MemoryExceeded { limit: " + common::ByteCount(limit_).human_readable() +
             ", current: " + common::ByteCount(current_).human_readable() + " }";
    case Kind::BucketLimitExceeded:
      return "BucketLimitExceeded { limit: " + std::to_string(limit_) + ", current: " + std::to_string(current_) + " }";
  }
  return {};
}

}  // namespace scrivel::error
