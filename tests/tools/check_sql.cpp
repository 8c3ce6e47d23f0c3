// The sql_outside_store test: lists every SQL literal found in src/ outside src/store/ and fails
// when there is one.
//   check_sql <source tree>
#include <iostream>

#include "sql_scan.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: check_sql <source tree>\n";
    return 2;
  }
  std::filesystem::path root(argv[1]);
  if (!std::filesystem::is_directory(root / "src" / "store")) {
    std::cerr << "no src/store under " << root << "\n";
    return 2;
  }
  auto found = kerv::sqlscan::findSqlOutsideStore(root);
  for (const auto& f : found) std::cerr << f << "\n";
  if (!found.empty()) {
    std::cerr << found.size() << " SQL text(s) outside src/store/\n";
    return 1;
  }
  std::cout << "no SQL text outside src/store/\n";
  return 0;
}
