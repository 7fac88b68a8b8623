// A GoogleTest fixture for the emulator's own tests: a fresh emulator per test and a client of
// the emulator's test protocol logged in as the built-in "demo" account, with small helpers for
// tree operations. The helpers record a failure (EXPECT) when the emulator refuses, and return
// -1 as the id then.
//
// Threads: a fixture belongs to its test's thread; `client` is not shared between threads.
#pragma once

#include <gtest/gtest.h>

#include "support/drive_client.h"
#include "support/emulator.h"

namespace syncagent::testsupport {

class DriveTest : public ::testing::Test {
 protected:
  explicit DriveTest(EmulatorOptions options = {}) : emu(std::move(options)), client(emu.Base()) {
    Response r = client.Login("demo", "demo123");
    if (r.Code() != 200000) ADD_FAILURE() << "login failed: " << r.body;
  }

  void TearDown() override { EXPECT_EQ(emu.Stop(), 0) << emu.Stderr(); }

  Response Mkdir(int64_t parent, const std::string& name) {
    return client.PostJson("/file/create-folder", {{"ParentFileId", parent}, {"FileName", name}});
  }
  int64_t MkdirId(int64_t parent, const std::string& name) {
    Response r = Mkdir(parent, name);
    EXPECT_EQ(r.Code(), 200000) << r.body;
    return r.Content()["Metadata"].value("Id", int64_t{-1});
  }
  Json Meta(int64_t id) {
    Response r = client.Get(
        "/file/metadata", {{"FileId", std::to_string(id)}, {"RelativePath", ""}, {"Verbose", "0"}});
    EXPECT_EQ(r.Code(), 200000) << r.body;
    return r.Content()["Metadata"];
  }
  int64_t Code(const Response& r) { return r.Code(); }
  Response Move(int64_t source, int64_t target, const std::string& rename) {
    return client.PostJson(
        "/file/move",
        {{"Source", source}, {"Target", target}, {"AutoRename", 0}, {"Rename", rename}});
  }
  Response Remove(int64_t id) {
    return client.PostForm("/file/delete", {{"FileId", std::to_string(id)}});
  }
  // Direct upload hashed with SHA-1 (the local storage's digest).
  Response Put(int64_t parent, const std::string& name, const std::string& content,
               bool overwrite = false) {
    return client.Upload(parent, name, content, Sha1Hex(content), overwrite);
  }
  int64_t PutId(int64_t parent, const std::string& name, const std::string& content,
                bool overwrite = false) {
    Response r = Put(parent, name, content, overwrite);
    EXPECT_EQ(r.Code(), 200000) << r.body;
    return r.Content()["Metadata"].value("Id", int64_t{-1});
  }
  Json List(int64_t folder, int64_t offset, int64_t limit) {
    Response r = client.Get("/file/list", {{"FileId", std::to_string(folder)},
                                           {"Offset", std::to_string(offset)},
                                           {"Limit", std::to_string(limit)},
                                           {"Sort", "0"},
                                           {"Order", "1"}});
    EXPECT_EQ(r.Code(), 200000) << r.body;
    return r.Content();
  }

  Emulator emu;
  DriveClient client;
};

}  // namespace syncagent::testsupport
