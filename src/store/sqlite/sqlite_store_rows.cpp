#include "store/sqlite/sqlite_store_rows.hpp"

#include <tuple>
#include <utility>

namespace rovelog::sqlite {

base::Status readRecordIO(Statement& io, std::int64_t recordID, std::map<std::string, std::string>& out) {
  io.bindInt(1, recordID);
  return io.forEachRow([&out](const Statement& row) {
    // The primary key's index hands the keys over in ascending order, so
    // each goes in at the end without a search (any other order still
    // lands right, only slower). Key and value are copied once, into the
    // map's node.
    const std::string_view key = row.columnTextView(0);
    const std::string_view value = row.columnTextView(1);
    const std::size_t before = out.size();
    const auto entry =
        out.emplace_hint(out.end(), std::piecewise_construct, std::forward_as_tuple(key), std::forward_as_tuple(value));
    if (out.size() == before) entry->second = value;  // a repeated key: the later value counts
  });
}

base::Result<std::vector<std::string>> readTexts(Statement& st) {
  std::vector<std::string> texts;
  if (auto read = st.forEachRow([&texts](const Statement& row) { texts.emplace_back(row.columnTextView(0)); }); !read)
    return base::fail(std::move(read.error()));
  return texts;
}

void bindScan(Statement& st, const RecordScan& scan, int first) {
  int next = first;
  if (!scan.imei.empty()) st.bindText(next++, scan.imei);
  st.bindInt(next++, scan.fromMs);
  st.bindInt(next, scan.toMs);
}

}  // namespace rovelog::sqlite
