// The aggregation error carried by ScrivelError::AggregationError: five kinds
// with fixed texts. A date-histogram parse error is held as the query
// layer's own error and reported as the cause.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "scrivel/common/byte_count.h"
#include "scrivel/error/error.h"

namespace scrivel::error {

class AggregationError final : public ErrorCause {
 public:
  enum class Kind { InternalError, InvalidRequest, DateHistogramParseError, MemoryExceeded, BucketLimitExceeded };

  static AggregationError internal_error(std::string text);
  static AggregationError invalid_request(std::string text);
  static AggregationError date_histogram_parse_error(std::shared_ptr<const ErrorCause> parse_error);
  static AggregationError memory_exceeded(common::ByteCount limit, common::ByteCount current);
  static AggregationError bucket_limit_exceeded(std::uint32_t limit, std::uint32_t current);

  Kind kind() const { return kind_; }
  // "InvalidRequest: \"...\"", "Aborting aggregation because memory limit was exceeded. Limit: 1.00 KB, ..."
  std::string display() const override;
  std::string debug() const override;
  std::shared_ptr<const ErrorCause> source() const override { return parse_error_; }

 private:
  explicit AggregationError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string text_;                                // InternalError, InvalidRequest
  std::shared_ptr<const ErrorCause> parse_error_;   // DateHistogramParseError
  std::uint64_t limit_ = 0;                         // MemoryExceeded (bytes), BucketLimitExceeded
  std::uint64_t current_ = 0;
};

}  // namespace scrivel::error
