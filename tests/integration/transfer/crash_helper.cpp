// A process that runs one transfer request through the transfer controller with a speed limit,
// for the tests that kill it in the middle (SIGKILL) and resume from what it left behind.
//
//   transfer_crash_helper ENDPOINT USER PASSWORD DATA_DIR up|down SOURCE DEST LIMIT_BYTES_PER_S
//
// up: SOURCE is a local path, DEST a remote folder id; down: SOURCE is a remote id, DEST a local
// folder. Prints "started" once the request is accepted and ends with status 0 when the
// controller is idle again (status 1 on any failure to get going).
#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "support/transfer/test_holder.h"
#include "transfer/file_transfer.h"

using namespace syncagent;

int main(int argc, char** argv) {
  if (argc != 9) {
    std::cerr << "usage: transfer_crash_helper ENDPOINT USER PASSWORD DATA_DIR up|down SOURCE "
                 "DEST LIMIT\n";
    return 1;
  }
  const std::string direction = argv[5];
  const uint64_t limit = std::stoull(argv[8]);
  testsupport::TestHolderOptions o{argv[1], argv[2], argv[3], argv[4], nullptr};
  (direction == "up" ? o.uploadLimit : o.downloadLimit) = limit;
  auto holder = testsupport::TestHolder::Make(o);
  if (!holder.ok()) {
    std::cerr << holder.error().String() << "\n";
    return 1;
  }
  transfer::FileTransferSettings s;
  s.loopDelay = std::chrono::milliseconds(1);
  s.encryptTempDir = std::string(argv[4]) + "/enc";
  s.progress = std::make_shared<testsupport::RecordingProgress>();
  auto controller = transfer::NewFileTransfer(*holder, s);
  if (!controller.ok()) {
    std::cerr << controller.error().String() << "\n";
    return 1;
  }
  transfer::TransferRequest r;
  r.Direction = model::ParseDirection(direction).value_or(model::Direction::None);
  if (direction == "up") {
    r.Dest.FileId = std::stoll(argv[7]);
    r.Items.push_back({.Path = argv[6]});
  } else {
    r.Dest.DirPath = argv[7];
    r.Items.push_back({.FileId = std::stoll(argv[6])});
  }
  if (auto err = (*controller)->ProcessTransferRequest(r); !err.ok()) {
    std::cerr << err.String() << "\n";
    return 1;
  }
  std::cout << "started" << std::endl;
  while ((*controller)->Status() != transfer::TransferStatusIdle) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}
