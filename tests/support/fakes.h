// Fakes for the run's seams: a recording sleeper, in-memory sinks and files, and an
// exchange that serves scripted instruments and candle series.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/run.h"
#include "common/common.h"
#include "sweep/output.h"

namespace perpsweep::testing {

class RecordingSleeper : public Sleeper {
 public:
  void sleepMs(int64_t ms) override { pauses.push_back(ms); }
  std::vector<int64_t> pauses;
};

// A sink that appends to a shared text and can fail every write with a given error.
class MemorySink : public LineSink {
 public:
  explicit MemorySink(std::shared_ptr<std::string> data, std::string failWith = "")
      : data_(std::move(data)), failWith_(std::move(failWith)) {}
  Status write(std::string_view d) override {
    if (!failWith_.empty()) return Status::Error(failWith_);
    data_->append(d);
    return {};
  }
  Status close() override {
    closed = true;
    return {};
  }
  bool closed = false;

 private:
  std::shared_ptr<std::string> data_;
  std::string failWith_;
};

// Output files in memory; a path listed in refuse cannot be created.
class MemoryFiles {
 public:
  std::map<std::string, std::shared_ptr<std::string>> files;
  std::map<std::string, std::string> refuse;      // path -> open error
  std::map<std::string, std::string> failWrites;  // path -> write error
  std::vector<std::string> created;

  FileCreator creator() {
    return [this](const std::string& path) -> Result<std::unique_ptr<LineSink>> {
      if (auto it = refuse.find(path); it != refuse.end()) return Status::Error(it->second);
      created.push_back(path);
      auto data = std::make_shared<std::string>();
      files[path] = data;
      std::string fail = failWrites.count(path) ? failWrites[path] : "";
      return std::unique_ptr<LineSink>(std::make_unique<MemorySink>(data, fail));
    };
  }
};

// Serves a fixed instrument list and, per "inst|bar", a candle series or an error.
class FakeExchange : public Exchange {
 public:
  Result<std::vector<Instrument>> instruments() override {
    if (!instrumentsError.empty()) return Status::Error(instrumentsError);
    return insts;
  }
  Result<std::vector<Candle>> candles(const std::string& inst, const std::string& bar,
                                      int64_t limit) override {
    requests.push_back(inst + "|" + bar + "|" + std::to_string(limit));
    std::string key = inst + "|" + bar;
    if (auto it = errors.find(key); it != errors.end()) return Status::Error(it->second);
    if (auto it = series.find(key); it != series.end()) return it->second;
    if (!defaultSeries.empty()) return defaultSeries;
    return Status::Error("candles too few: 0");
  }

  std::string instrumentsError;
  std::vector<Instrument> insts;
  std::map<std::string, std::vector<Candle>> series;
  std::map<std::string, std::string> errors;
  std::vector<Candle> defaultSeries;
  std::vector<std::string> requests;
};

}  // namespace perpsweep::testing
