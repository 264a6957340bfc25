/*
 * Reads the configuration's JSON in one pass, without building a tree, and writes each value
 * straight into a RecordConfig. A table ties each key to its type and member; the handler looks
 * the key up, then checks the value that follows against that entry. Unknown keys are skipped with
 * all they contain, while a wrong type, a repeated known key or a missing required one stops the
 * reading. A counting iterator shares the reader's place with the handler, so these errors can
 * name a line and column.
 */
#include "recording/record_config.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <variant>

namespace ekr {
namespace {

using json = nlohmann::json;

enum class Kind { Text, Bool, U32, I32 };

// The kind must agree with the type of the member pointer: the handler picks the pointer with
// std::get by kind, and that throws on a mismatch.
struct Field {
  const char* key;
  Kind kind;
  // An absent optional key leaves the default of RecordConfig in place, such as 9800 for lanPort.
  bool required;
  std::variant<std::string RecordConfig::*, bool RecordConfig::*, uint32_t RecordConfig::*,
               int32_t RecordConfig::*>
      member;
};

// Table order decides which missing key is named first.
const std::array<Field, 26> kFields{{
    {"source", Kind::Text, true, &RecordConfig::source},
    {"monitor", Kind::Text, true, &RecordConfig::monitor},
    {"format", Kind::Text, true, &RecordConfig::format},
    {"quality", Kind::Text, true, &RecordConfig::quality},
    {"codec", Kind::Text, false, &RecordConfig::codec},
    {"resolution", Kind::Text, false, &RecordConfig::resolution},
    {"fps", Kind::U32, true, &RecordConfig::fps},
    {"audioSystem", Kind::Bool, true, &RecordConfig::audioSystem},
    {"audioMic", Kind::Bool, true, &RecordConfig::audioMic},
    {"audioDevice", Kind::Text, false, &RecordConfig::audioDevice},
    {"micDevice", Kind::Text, false, &RecordConfig::micDevice},
    {"outputDir", Kind::Text, true, &RecordConfig::outputDir},
    {"lanPush", Kind::Bool, true, &RecordConfig::lanPush},
    {"lanTarget", Kind::Text, true, &RecordConfig::lanTarget},
    {"perScreen", Kind::Bool, false, &RecordConfig::perScreen},
    {"windowTitle", Kind::Text, false, &RecordConfig::windowTitle},
    {"regionX", Kind::I32, false, &RecordConfig::regionX},
    {"regionY", Kind::I32, false, &RecordConfig::regionY},
    {"regionW", Kind::U32, false, &RecordConfig::regionW},
    {"regionH", Kind::U32, false, &RecordConfig::regionH},
    {"monitorX", Kind::I32, false, &RecordConfig::monitorX},
    {"monitorY", Kind::I32, false, &RecordConfig::monitorY},
    {"monitorW", Kind::U32, false, &RecordConfig::monitorW},
    {"monitorH", Kind::U32, false, &RecordConfig::monitorH},
    {"lanPort", Kind::U32, false, &RecordConfig::lanPort},
    {"filenamePattern", Kind::Text, false, &RecordConfig::filenamePattern},
}};

const char* expected_name(Kind k) {
  switch (k) {
    case Kind::Text:
      return "a string";
    case Kind::Bool:
      return "a boolean";
    case Kind::U32:
      return "u32";
    case Kind::I32:
      return "i32";
  }
  return "";
}

// Input iterator that tells the handler how far the reader has got.
struct CountingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;
  const char* p = nullptr;
  // Points to a variable outside the iterator, so copies the parser makes all report to the same
  // place.
  const char** seen = nullptr;
  reference operator*() const { return *p; }
  CountingIterator& operator++() {
    ++p;
    *seen = p;
    return *this;
  }
  CountingIterator operator++(int) {
    auto t = *this;
    // Goes through the prefix form, so this way of advancing is reported too.
    ++*this;
    return t;
  }
  bool operator==(const CountingIterator& o) const { return p == o.p; }
  bool operator!=(const CountingIterator& o) const { return p != o.p; }
};

// Receives the parser's events. Returning false from one stops the parse, with the reason left in
// `error`. The value handlers first ask skipping(), then check_top(); past both, current_ is a
// valid index and field() is not null.
class Handler : public nlohmann::json_sax<json> {
 public:
  Handler(std::string_view text, const char** pos) : text_(text), pos_(pos) {}

  RecordConfig cfg;
  std::string error;
  std::array<bool, kFields.size()> seen{};

  // A known key set to null is a type error, even for an optional field: leaving the key out is
  // the way to get its default.
  bool null() override { return scalar("null"); }
  bool boolean(bool v) override {
    if (skipping()) return true;
    if (!check_top("a boolean")) return false;
    if (auto* f = field(); f && f->kind == Kind::Bool) {
      cfg.*std::get<bool RecordConfig::*>(f->member) = v;
      return true;
    }
    return type_error(fmt::format("boolean `{}`", v));
  }
  bool number_integer(number_integer_t v) override {
    if (skipping()) return true;
    if (!check_top("an integer")) return false;
    // A negative value wraps when cast to unsigned, so its sign travels separately and integer()
    // casts it back.
    return integer(v < 0, static_cast<uint64_t>(v), fmt::format("integer `{}`", v));
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (skipping()) return true;
    if (!check_top("an integer")) return false;
    return integer(false, v, fmt::format("integer `{}`", v));
  }
  // Fields take no fractions, so 30.0 for fps is refused as well. The message shows the number as
  // it was written.
  bool number_float(number_float_t, const string_t& s) override {
    if (skipping()) return true;
    if (!check_top("a number")) return false;
    return type_error(fmt::format("floating point `{}`", s));
  }
  bool string(string_t& v) override {
    if (skipping()) return true;
    if (!check_top("a string")) return false;
    if (auto* f = field(); f && f->kind == Kind::Text) {
      cfg.*std::get<std::string RecordConfig::*>(f->member) = std::move(v);
      return true;
    }
    return type_error(fmt::format("string \"{}\"", v));
  }
  bool binary(binary_t&) override { return scalar("binary"); }
  bool start_object(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  // Chooses the field for the next value. Keys inside a skipped value are ignored, so a nested
  // "fps" can't touch the real one. An unknown key leaves current_ at -1, and repeats of it are
  // not errors.
  bool key(string_t& k) override {
    if (skip_depth_ > 0) return true;
    current_ = -1;
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      if (k == kFields[i].key) current_ = static_cast<int>(i);
    }
    if (current_ >= 0) {
      if (seen[static_cast<std::size_t>(current_)])
        return fail(fmt::format("duplicate field `{}`", k));
      seen[static_cast<std::size_t>(current_)] = true;
    }
    return true;
  }
  // Called for malformed JSON. The library's text already holds a position, so it does not go
  // through fail(), which would add a second one.
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    std::string what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag; keep its position text.
    if (auto b = what.find("] "); what.starts_with("[json.exception") && b != std::string::npos)
      what.erase(0, b + 2);
    error = what;
    return false;
  }

  std::string position() const {
    // The reader looks one character ahead; point at the last character of the token.
    std::size_t off = static_cast<std::size_t>(*pos_ - text_.data());
    // Steps back over blanks the reader has already passed, so an error isn't placed on a later
    // line than its token.
    while (off > 0 && off <= text_.size() &&
           std::string_view(" \t\r\n").find(text_[off - 1]) != std::string_view::npos)
      --off;
    std::size_t line = 1, col = 0;
    for (std::size_t i = 0; i < off && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        col = 0;
      } else {
        ++col;
      }
    }
    return fmt::format("line {} column {}", line, col);
  }

  // Returns false so that a handler can report and stop in one statement.
  bool fail(std::string msg) {
    error = fmt::format("{} at {}", msg, position());
    return false;
  }

 private:
  const Field* field() const {
    return current_ >= 0 ? &kFields[static_cast<std::size_t>(current_)] : nullptr;
  }
  // Inside a value of an unknown key everything is skipped.
  bool skipping() const { return skip_depth_ > 0 || (depth_ == 1 && current_ < 0); }
  // At depth 0 the value is the whole document, not a member: the text 5 gives "invalid type: an
  // integer, expected struct RecordConfig".
  bool check_top(const char* what) {
    if (depth_ == 0)
      return fail(fmt::format("invalid type: {}, expected struct RecordConfig", what));
    return true;
  }
  bool scalar(const char* what) {
    if (skipping()) return true;
    if (!check_top(what)) return false;
    return type_error(what);
  }
  // Uses field() unchecked, so it may be called only for the value of a known key.
  bool type_error(const std::string& got) {
    return fail(fmt::format("invalid type: {}, expected {}", got, expected_name(field()->kind)));
  }
  // Range-checks before narrowing. For a u32, -1 and 4294967296 are both refused as invalid
  // values; for a text or boolean field any integer is a type error instead.
  bool integer(bool negative, uint64_t magnitude_or_value, const std::string& shown) {
    const Field* f = field();
    if (f->kind == Kind::U32) {
      if (negative || magnitude_or_value > std::numeric_limits<uint32_t>::max())
        return fail(fmt::format("invalid value: {}, expected u32", shown));
      cfg.*std::get<uint32_t RecordConfig::*>(f->member) =
          static_cast<uint32_t>(magnitude_or_value);
      return true;
    }
    if (f->kind == Kind::I32) {
      // Undoes the wrap made by number_integer(): -5 arrived as 2^64 - 5 and becomes -5 again.
      const auto v = static_cast<int64_t>(magnitude_or_value);
      if ((!negative &&
           magnitude_or_value > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) ||
          (negative && v < std::numeric_limits<int32_t>::min()))
        return fail(fmt::format("invalid value: {}, expected i32", shown));
      cfg.*std::get<int32_t RecordConfig::*>(f->member) = static_cast<int32_t>(v);
      return true;
    }
    return type_error(shown);
  }
  // Just the outermost object is entered. Under an unknown key skip_depth_ counts the open
  // brackets: for "x": {"a": [1]} it goes 1, 2, 1, 0, and reading resumes at 0. No known field
  // takes an object or array.
  bool open(bool object) {
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return true;
    }
    if (depth_ == 0) {
      if (!object) return fail("invalid type: sequence, expected struct RecordConfig");
      depth_ = 1;
      return true;
    }
    if (current_ < 0) {
      skip_depth_ = 1;
      return true;
    }
    return type_error(object ? "map" : "sequence");
  }
  bool close() {
    if (skip_depth_ > 0) {
      --skip_depth_;
      if (skip_depth_ == 0) current_ = -1;
      return true;
    }
    // The outermost object ends here, the first moment at which a required key is known to be
    // missing.
    depth_ = 0;
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      if (kFields[i].required && !seen[i])
        return fail(fmt::format("missing field `{}`", kFields[i].key));
    }
    return true;
  }

  std::string_view text_;
  const char** pos_;
  // 0 before and after the outermost object, 1 inside it; deeper levels are counted in
  // skip_depth_.
  int depth_ = 0;
  int skip_depth_ = 0;
  // Index into kFields of the key read last, or -1 when it is unknown or none has come yet.
  int current_ = -1;
};

}  // namespace

std::expected<RecordConfig, std::string> parse_record_config(std::string_view text) {
  // The iterators write this place and the handler reads it for its positions, so it must outlive
  // the parse.
  const char* pos = text.data();
  Handler h(text, &pos);
  CountingIterator first{text.data(), &pos};
  CountingIterator last{text.data() + text.size(), &pos};
  // The last two arguments are strict, so nothing but blanks may follow the object, and
  // ignore_comments, so comments are syntax errors.
  const bool ok = json::sax_parse(first, last, &h, json::input_format_t::json, true, false);
  if (!ok) {
    if (h.error.empty()) h.error = "EOF while parsing a value at " + h.position();
    return std::unexpected(h.error);
  }
  // A member is not moved on return by itself; without std::move the strings would be copied.
  return std::move(h.cfg);
}

}  // namespace ekr
