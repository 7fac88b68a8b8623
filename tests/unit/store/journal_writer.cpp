// Writes the rows of journal_rows.h into the journal at argv[1] and closes it, in a process of
// its own, so that a test can open the journal again after this process has ended. Exit status 0
// on success; otherwise the error on standard error and status 1.
#include <iostream>

#include "store/db.h"
#include "unit/store/journal_rows.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: journal_writer <journal file>\n";
    return 2;
  }
  auto db = syncagent::store::NewDb(argv[1]);
  if (!db.ok()) {
    std::cerr << db.error().String() << "\n";
    return 1;
  }
  syncagent::util::Error err = syncagent::store::testing::WriteEveryTable(**db);
  (*db)->CloseDb();
  if (!err.ok()) {
    std::cerr << err.String() << "\n";
    return 1;
  }
  return 0;
}
