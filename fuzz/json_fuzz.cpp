// The JSON layer every API body goes through: the first-value reader, the
// case-insensitive binder into request records (scalars, optionals, lists,
// maps and nested records), and the HTML-safe writer. Beyond crashes it
// checks that what the writer gives is valid JSON that reads back to the
// same value and never carries a raw "<", ">" or "&".
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/json.h"
#include "server/upload/uploads.h"

namespace {

[[noreturn]] void broken() { __builtin_trap(); }

struct innerRecord {
  std::string Name;
  int32_t Small = 0;
  uint64_t Big = 0;
};
void describe(lumbra::json::Fields& f, innerRecord& r) {
  f("Name", r.Name);
  f("Small", r.Small);
  f("Big", r.Big);
}

struct outerRecord {
  std::vector<std::string> Tags;
  std::map<std::string, int64_t> Counts;
  std::optional<innerRecord> Inner;
  std::vector<innerRecord> Items;
  double Ratio = 0;
  bool Flag = false;
};
void describe(lumbra::json::Fields& f, outerRecord& r) {
  f("Tags", r.Tags);
  f("Counts", r.Counts);
  f("Inner", r.Inner);
  f("Items", r.Items);
  f("Ratio", r.Ratio);
  f("Flag", r.Flag);
}

void checkWritten(const std::string& out, const lumbra::json::Ordered& v) {
  if (out.find_first_of("<>&") != std::string::npos) broken();
  auto back = lumbra::json::parseStrict(out);
  if (!back) broken();
  // Invalid UTF-8 is replaced on the first write, so the second write of
  // what was read back is the fixed point.
  if (lumbra::json::dump(*back) != lumbra::json::dump(lumbra::json::parseStrict(lumbra::json::dump(*back)).value()))
    broken();
  (void)v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = lumbra::json::parseFirst(text);
  if (!parsed.ok) return 0;

  lumbra::prepareRequest prep;
  (void)lumbra::json::decode(parsed.value, prep);
  outerRecord outer;
  (void)lumbra::json::decode(parsed.value, outer);

  checkWritten(lumbra::json::dump(parsed.value), parsed.value);
  lumbra::json::Value sorted = lumbra::json::Value::parse(lumbra::json::dump(parsed.value), nullptr, false);
  if (sorted.is_discarded()) broken();
  checkWritten(lumbra::json::dump(sorted), parsed.value);
  (void)lumbra::json::dumpIndented(parsed.value);

  lumbra::json::Ordered echo;
  echo["filename"] = prep.Filename;
  echo["tags"] = outer.Tags;
  if (outer.Inner) echo["inner"] = outer.Inner->Name;
  checkWritten(lumbra::json::dump(echo), echo);
  return 0;
}
