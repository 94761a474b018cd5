// One of the project's tables (tests/tables/row-sets, say), for the suite
// and the launcher: one row a line, blank-separated columns named by the
// comment line just above the first row, the last column running to the end
// of the line. Each row maps a column's name to its value; a file that
// cannot be read has none.
#pragma once

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using TableRow = std::map<std::string, std::string>;

inline std::vector<TableRow> read_table(const std::string &path) {
  std::vector<TableRow> rows;
  std::vector<std::string> names;
  std::string header;
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);) {
    if (line.rfind('#', 0) == 0) {
      header = line.substr(1);
      continue;
    }
    std::istringstream words(line);
    std::vector<std::string> values{std::istream_iterator<std::string>(words),
                                    {}};
    if (values.empty()) continue;
    if (names.empty()) {
      std::istringstream header_words(header);
      names.assign(std::istream_iterator<std::string>(header_words), {});
    }
    TableRow row;
    for (size_t i = 0; i < values.size() && !names.empty(); ++i) {
      std::string &cell = row[names[std::min(i, names.size() - 1)]];
      cell += (cell.empty() ? "" : " ") + values[i];
    }
    rows.push_back(row);
  }
  return rows;
}

// The row of the table at path whose first column, `key`, is value; empty
// where there is none.
inline TableRow table_row(const std::string &path, const std::string &key,
                          const std::string &value) {
  for (const TableRow &row : read_table(path)) {
    const auto it = row.find(key);
    if (it != row.end() && it->second == value) return row;
  }
  return {};
}
