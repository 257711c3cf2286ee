/*
 * Answers per-field questions from a field's kind and its options record, and maps type codes to
 * types and names. Most predicates visit the options variant and branch on the record's type,
 * because text, facet and JSON records express indexing, columns or norms differently from the
 * records built on shared flags. The kind is still needed beside the record, since U64, I64, F64
 * and Bool all hold NumericOptions. The helpers at the top only build pieces of the debug text.
 */
#include "scrivel/schema/field_type.h"

#include "scrivel/common/debug_text.h"

namespace scrivel::schema {
namespace {

std::string flag(bool value) { return value ? "true" : "false"; }

std::string debug_indexing(const std::optional<TextFieldIndexing>& indexing) {
  if (!indexing) return "None";
  return "Some(TextFieldIndexing { record: " + std::string(indexing->index_option().debug_name()) +
         ", fieldnorms: " + flag(indexing->fieldnorms()) + ", tokenizer: TokenizerName(" +
         common::debug_quoted(indexing->tokenizer()) + ") })";
}

// A tokenizer name takes precedence: when one is present, the enabled flag is not printed.
std::string debug_fast(const FastFieldTextOptions& fast) {
  if (const TokenizerName* name = fast.with_tokenizer()) {
    return "EnabledWithTokenizer { with_tokenizer: TokenizerName(" + common::debug_quoted(name->name()) + ") }";
  }
  return "IsEnabled(" + flag(fast.enabled()) + ")";
}

// "indexed: .., fieldnorms: .., fast: .., stored: ..", the flag as set.
template <typename Options>
std::string debug_flags(const FieldFlags<Options>& o) {
  // Prints the raw norm flag, so the text can show true for a field whose has_fieldnorms() is
  // false.
  return "indexed: " + flag(o.is_indexed()) + ", fieldnorms: " + flag(o.fieldnorms_flag()) +
         ", fast: " + flag(o.is_fast()) + ", stored: " + flag(o.is_stored());
}

}  // namespace

// The cast is reached only for a listed code, so a byte such as 'x' gives nothing instead of a
// Type holding no enumerator. A new enumerator must be added here too, or its code will be
// refused.
std::optional<Type> Type::from_code(std::uint8_t code) {
  switch (code) {
    case Str:
    case U64:
    case I64:
    case F64:
    case Bool:
    case Date:
    case Facet:
    case Bytes:
    case Json:
    case IpAddr: return Type(static_cast<Value>(code));
    default: return std::nullopt;
  }
}

std::string_view Type::name() const {
  switch (value_) {
    case Str: return "Str";
    case U64: return "U64";
    case I64: return "I64";
    case F64: return "F64";
    case Bool: return "Bool";
    case Date: return "Date";
    case Facet: return "Facet";
    case Bytes: return "Bytes";
    case Json: return "Json";
    case IpAddr: return "IpAddr";
  }
  // Reached only if `value_` holds no enumerator, which from_code() never produces.
  return "Str";
}

Type FieldType::value_type() const {
  switch (kind_) {
    case Kind::Str: return Type::Str;
    case Kind::U64: return Type::U64;
    case Kind::I64: return Type::I64;
    case Kind::F64: return Type::F64;
    case Kind::Bool: return Type::Bool;
    case Kind::Date: return Type::Date;
    case Kind::Facet: return Type::Facet;
    case Kind::Bytes: return Type::Bytes;
    case Kind::JsonObject: return Type::Json;
    case Kind::IpAddr: return Type::IpAddr;
  }
  return Type::Str;
}

bool FieldType::is_indexed() const {
  return std::visit(
      [](const auto& options) {
        using T = std::decay_t<decltype(options)>;
        // A text record has no indexed flag: the presence of its indexing options is what makes
        // the field indexed.
        if constexpr (std::is_same_v<T, TextOptions>) {
          return options.get_indexing_options().has_value();
        } else if constexpr (std::is_same_v<T, FacetOptions>) {
          return true;
        } else {
          return options.is_indexed();
        }
      },
      options_);
}

bool FieldType::is_fast() const {
  return std::visit(
      [](const auto& options) {
        if constexpr (std::is_same_v<std::decay_t<decltype(options)>, FacetOptions>) {
          return true;
        } else {
          return options.is_fast();
        }
      },
      options_);
}

bool FieldType::is_stored() const {
  return std::visit([](const auto& options) { return options.is_stored(); }, options_);
}

bool FieldType::has_fieldnorms() const {
  return std::visit(
      [](const auto& options) {
        using T = std::decay_t<decltype(options)>;
        // Norms of a text field need indexing options to exist, and that test must come first
        // because the second operand dereferences them.
        if constexpr (std::is_same_v<T, TextOptions>) {
          return options.get_indexing_options().has_value() && options.get_indexing_options()->fieldnorms();
        } else if constexpr (std::is_same_v<T, FacetOptions> || std::is_same_v<T, JsonObjectOptions>) {
          // JSON fields report no norms even if their text indexing options ask for them.
          return false;
        } else {
          // Asks fieldnorms(), not fieldnorms_flag(), which is only the setting as it was made.
          return options.fieldnorms();
        }
      },
      options_);
}

std::optional<IndexRecordOption> FieldType::get_index_record_option() const {
  // Two levels of absence are kept apart: a null pointer means the field is neither text nor JSON,
  // while a pointer to an empty optional means a text or JSON field that is not indexed. The
  // variant holds one record, so at most one of the next two lines sets it.
  const std::optional<TextFieldIndexing>* indexing = nullptr;
  if (const TextOptions* text = text_options()) indexing = &text->get_indexing_options();
  if (const JsonObjectOptions* json = json_object_options()) indexing = &json->get_text_indexing_options();
  if (indexing != nullptr) {
    if (!*indexing) return std::nullopt;
    return (*indexing)->index_option();
  }
  if (!is_indexed()) return std::nullopt;
  return IndexRecordOption::Basic;
}

IndexRecordOption FieldType::index_record_option() const {
  // An unindexed field and one indexed with Basic look the same here; get_index_record_option()
  // tells them apart.
  return get_index_record_option().value_or(IndexRecordOption::Basic);
}

std::string FieldType::debug() const {
  // Indexed by the number of the Kind, so the order must match that enum: F64 is 3 and picks the
  // fourth name.
  static constexpr const char* NAMES[] = {"Str",   "U64",   "I64",   "F64",        "Bool",
                                          "Date",  "Facet", "Bytes", "JsonObject", "IpAddr"};
  const std::string options = std::visit(
      [](const auto& o) -> std::string {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, TextOptions>) {
          return "TextOptions { indexing: " + debug_indexing(o.get_indexing_options()) + ", stored: " +
                 flag(o.is_stored()) + ", fast: " + debug_fast(o.fast()) + ", coerce: " + flag(o.should_coerce()) +
                 " }";
        } else if constexpr (std::is_same_v<T, NumericOptions>) {
          return "NumericOptions { " + debug_flags(o) + ", coerce: " + flag(o.should_coerce()) + " }";
        } else if constexpr (std::is_same_v<T, DateOptions>) {
          return "DateOptions { " + debug_flags(o) +
                 ", precision: " + std::string(common::precision_debug_name(o.get_precision())) + " }";
        } else if constexpr (std::is_same_v<T, FacetOptions>) {
          return "FacetOptions { stored: " + flag(o.is_stored()) + " }";
        } else if constexpr (std::is_same_v<T, BytesOptions>) {
          return "BytesOptions { " + debug_flags(o) + " }";
        } else if constexpr (std::is_same_v<T, JsonObjectOptions>) {
          return "JsonObjectOptions { stored: " + flag(o.is_stored()) +
                 ", indexing: " + debug_indexing(o.get_text_indexing_options()) + ", fast: " + debug_fast(o.fast()) +
                 ", expand_dots_enabled: " + flag(o.is_expand_dots_enabled()) + " }";
        } else {
          // The last branch takes whatever record type is left, now only IpAddrOptions. It prints
          // fieldnorms(), unlike debug_flags().
          return "IpAddrOptions { fast: " + flag(o.is_fast()) + ", stored: " + flag(o.is_stored()) +
                 ", indexed: " + flag(o.is_indexed()) + ", fieldnorms: " + flag(o.fieldnorms()) + " }";
        }
      },
      options_);
  // The name comes from the kind, not the record, so an F64 field reads "F64(NumericOptions { ...
  // })".
  return std::string(NAMES[static_cast<int>(kind_)]) + "(" + options + ")";
}

}  // namespace scrivel::schema
