// The output streams: a record that cannot be written is left out and counted, lines go out
// in batches of whole lines, the first write failure sticks, and a file that cannot be
// made or a full device is named with its reason.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>

#include "records/records.h"
#include "support/walk.h"
#include "sweep/output.h"

namespace perpsweep {
namespace {

using testing::resultRow;

// A sink in memory that can be told to fail from the n-th write on.
class FakeSink : public LineSink {
 public:
  explicit FakeSink(std::string* data, int failFrom = -1) : data_(data), failFrom_(failFrom) {}
  Status write(std::string_view d) override {
    ++writes_;
    if (failFrom_ >= 0 && writes_ > failFrom_)
      return Status::Error("write f.jsonl: no space left on device");
    data_->append(d);
    return {};
  }
  Status close() override { return {}; }

 private:
  std::string* data_;
  int failFrom_;
  int writes_ = 0;
};

TEST(Streams, NonFiniteRecordIsLeftOutAndTheStreamGoesOn) {
  std::string data;
  JsonlStream s(std::make_unique<FakeSink>(&data), "trades.jsonl");
  Row bad = resultRow();
  bad.Metrics.WinRate = std::nan("");
  EXPECT_TRUE(s.writeRow(resultRow()).ok());
  EXPECT_FALSE(s.writeRow(bad).ok());
  EXPECT_FALSE(s.writeRow(bad).ok());
  EXPECT_TRUE(s.writeRow(resultRow()).ok());
  s.close();
  std::string line = *encodeRow(resultRow()) + "\n";
  EXPECT_EQ(data, line + line);
  EXPECT_EQ(s.lossReport(), "trades.jsonl: 2 records not written: non-finite number");
}

TEST(Streams, LinesGoOutInBatchesOfWholeLines) {
  std::vector<std::string> writes;
  class Recorder : public LineSink {
   public:
    explicit Recorder(std::vector<std::string>* w) : w_(w) {}
    Status write(std::string_view d) override {
      w_->emplace_back(d);
      return {};
    }
    Status close() override { return {}; }

   private:
    std::vector<std::string>* w_;
  };
  JsonlStream s(std::make_unique<Recorder>(&writes), "f.jsonl");
  const std::string line = *encodeRow(resultRow()) + "\n";
  const size_t lines = 2 * 64 * 1024 / line.size() + 10;
  for (size_t k = 0; k < lines; ++k) ASSERT_TRUE(s.writeRow(resultRow()).ok());
  EXPECT_EQ(writes.size(), 2u);  // two batches of 64 KiB have filled
  s.close();
  ASSERT_EQ(writes.size(), 3u);
  std::string all;
  for (const std::string& w : writes) {
    EXPECT_EQ(w.back(), '\n');
    EXPECT_EQ(w.size() % line.size(), 0u);
    all += w;
  }
  EXPECT_EQ(all.size(), lines * line.size());
}

TEST(Streams, FirstWriteFailureSticks) {
  std::string data;
  JsonlStream s(std::make_unique<FakeSink>(&data, 1), "f.jsonl");
  // Lines are written at flush; the second flush fails, and so does all that follows.
  EXPECT_TRUE(s.writeRow(resultRow()).ok());
  EXPECT_TRUE(s.flush().ok());
  EXPECT_TRUE(s.writeRow(resultRow()).ok());
  EXPECT_EQ(s.flush().error(), "write f.jsonl: no space left on device");
  EXPECT_EQ(s.writeRow(resultRow()).error(), "write f.jsonl: no space left on device");
  EXPECT_EQ(s.flush().error(), "write f.jsonl: no space left on device");
  EXPECT_EQ(data, *encodeRow(resultRow()) + "\n");
  EXPECT_EQ(s.lossReport(), "write f.jsonl: no space left on device");
}

TEST(Streams, RealFileOnAFullDevice) {
  auto sink = createOutputFile("/dev/full");
  ASSERT_TRUE(sink.ok()) << sink.error();
  JsonlStream s(std::move(sink).value(), "/dev/full");
  EXPECT_TRUE(s.writeRow(resultRow()).ok());
  s.close();
  EXPECT_EQ(s.lossReport(), "write /dev/full: no space left on device");
}

TEST(Streams, CreateFailureNamesOpenPathAndReason) {
  auto r = createOutputFile("/nonexistent-dir/x.jsonl");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "open /nonexistent-dir/x.jsonl: no such file or directory");
  EXPECT_EQ(r.status().kind(), Status::Kind::IO);
}

}  // namespace
}  // namespace perpsweep
