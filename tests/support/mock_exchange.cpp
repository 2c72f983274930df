// The loopback mock exchange on cpp-httplib: one server thread, every request recorded and
// answered from the newest matching script, else from the fixture files.
#include "support/mock_exchange.h"

#include <httplib.h>
#include <strings.h>
#include <zlib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

namespace perpsweep::mock {
namespace {

bool sameName(const std::string& a, const std::string& b) {
  return strcasecmp(a.c_str(), b.c_str()) == 0;
}

// Headers that cpp-httplib adds to a request's header list itself.
bool isServerAnnotation(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

std::string gzipBytes(const std::string& in) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, in.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

bool readFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

bool matches(const Route& route, const Request& req) {
  if (route.path != req.path) return false;
  for (const auto& [k, v] : route.params) {
    auto it = req.params.find(k);
    if (it == req.params.end() || it->second != v) return false;
  }
  return true;
}

struct Script {
  Route route;
  std::deque<Response> responses;
  bool thenFallThrough = false;
};

}  // namespace

std::string Request::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (sameName(k, name)) return v;
  }
  return "";
}

bool Request::hasHeader(const std::string& name) const {
  for (const auto& h : headers) {
    if (sameName(h.first, name)) return true;
  }
  return false;
}

Route candlesRoute(const std::string& instId, const std::string& bar) {
  return Route{kCandlesPath, {{"instId", instId}, {"bar", bar}}};
}

struct MockExchange::Impl {
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = -1;
  bool tls = false;

  mutable std::mutex mu;
  std::condition_variable stopped;
  bool stopping = false;
  int64_t busyMicros = 0;  // time spent forming responses, scripted delays left out
  std::vector<Script> scripts;
  std::vector<Request> requests;
  std::string fixtureRoot;

  // Picks the answer for req under mu: the newest script with a response left.
  bool pick(const Request& req, Response& out) {
    for (auto it = scripts.rbegin(); it != scripts.rend(); ++it) {
      if (!matches(it->route, req) || it->responses.empty()) continue;
      out = it->responses.front();
      if (it->responses.size() > 1 || it->thenFallThrough) it->responses.pop_front();
      return true;
    }
    return false;
  }

  Response fromFixtures(const Request& req, const std::string& root) {
    Response r;
    auto param = [&req](const char* k) {
      auto it = req.params.find(k);
      return it == req.params.end() ? std::string() : it->second;
    };
    if (!root.empty() && req.path == kInstrumentsPath && param("instType") == "SWAP" &&
        readFile(root + "/okx/instruments-swap.json", r.body)) {
      return r;
    }
    if (!root.empty() && req.path == kCandlesPath) {
      std::string inst = param("instId"), bar = param("bar");
      bool safe = inst.find('/') == std::string::npos && bar.find('/') == std::string::npos &&
                  inst.find("..") == std::string::npos && bar.find("..") == std::string::npos;
      if (safe && readFile(root + "/okx/candles/" + inst + "/" + bar + ".json", r.body)) {
        trimToLimit(r.body, param("limit"));
        return r;
      }
      r.body = envelope("51001", "Instrument ID or bar does not exist", "[]");
      return r;
    }
    r.status = 404;
    r.body = envelope("404", "mock exchange: no route for " + req.target, "[]");
    return r;
  }

  // Keeps the first `limit` rows of a candles body, as the exchange does.
  static void trimToLimit(std::string& body, const std::string& limitText) {
    char* end = nullptr;
    long limit = std::strtol(limitText.c_str(), &end, 10);
    if (limitText.empty() || *end != '\0' || limit < 0) return;
    auto doc = nlohmann::ordered_json::parse(body, nullptr, false);
    if (doc.is_discarded() || !doc.contains("data") || !doc["data"].is_array()) return;
    auto& rows = doc["data"];
    if (rows.size() <= static_cast<size_t>(limit)) return;
    rows.erase(rows.begin() + limit, rows.end());
    body = doc.dump();
  }

  void handle(const httplib::Request& hreq, httplib::Response& hres) {
    const auto began = std::chrono::steady_clock::now();
    Request req;
    req.method = hreq.method;
    req.target = hreq.target;
    req.path = hreq.path;
    req.remotePort = hreq.remote_port;
    req.receivedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now().time_since_epoch())
                         .count();
    for (const auto& [k, v] : hreq.params) req.params[k] = v;
    for (const auto& [k, v] : hreq.headers) {
      if (!isServerAnnotation(k)) req.headers.emplace_back(k, v);
    }
    Response r;
    std::string root;
    bool scripted;
    {
      std::lock_guard<std::mutex> lock(mu);
      requests.push_back(req);
      scripted = pick(req, r);
      root = fixtureRoot;
    }
    if (!scripted) r = fromFixtures(req, root);
    if (r.delayMs > 0) {
      std::unique_lock<std::mutex> lock(mu);
      stopped.wait_for(lock, std::chrono::milliseconds(r.delayMs), [this] { return stopping; });
    }
    hres.status = r.status;
    for (const auto& [k, v] : r.headers) hres.set_header(k, v);
    if (!r.location.empty()) hres.set_header("Location", r.location);
    if (r.gzip) {
      hres.set_header("Content-Encoding", "gzip");
      hres.set_content(gzipBytes(r.body), r.contentType);
    } else {
      hres.set_content(r.body, r.contentType);
    }
    const auto spent = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - began);
    std::lock_guard<std::mutex> lock(mu);
    busyMicros += spent.count() - (r.delayMs > 0 ? r.delayMs * 1000 : 0);
  }

  void start(int wantPort) {
    server->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      handle(req, res);
      // cpp-httplib would compress a JSON or text body itself when the client offers gzip;
      // the script decides instead. The request is cpp-httplib's own non-const object.
      const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
      return httplib::Server::HandlerResponse::Handled;
    });
    // Like a real exchange, keep one connection for many requests.
    server->set_keep_alive_max_count(1000);
    if (wantPort == 0) {
      port = server->bind_to_any_port("127.0.0.1");
    } else {
      port = server->bind_to_port("127.0.0.1", wantPort) ? wantPort : -1;
    }
    if (port <= 0) return;
    thread = std::thread([this] { server->listen_after_bind(); });
  }
};

MockExchange::MockExchange(int port) : impl_(std::make_unique<Impl>()) {
  impl_->server = std::make_unique<httplib::Server>();
  impl_->start(port);
}

MockExchange::MockExchange(int port, const Tls& tls) : impl_(std::make_unique<Impl>()) {
  impl_->server = std::make_unique<httplib::SSLServer>(tls.certFile.c_str(), tls.keyFile.c_str());
  impl_->tls = true;
  if (impl_->server->is_valid()) impl_->start(port);
}

MockExchange::~MockExchange() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->stopped.notify_all();
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

bool MockExchange::listening() const { return impl_->port > 0; }

int64_t MockExchange::busyMicros() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->busyMicros;
}
int MockExchange::port() const { return impl_->port; }

std::string MockExchange::base() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

void MockExchange::serveFixtures(const std::string& root) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->fixtureRoot = root;
}

void MockExchange::script(const Route& route, std::vector<Response> responses,
                          bool thenFallThrough) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->scripts.push_back(
      Script{route, std::deque<Response>(responses.begin(), responses.end()), thenFallThrough});
}

std::vector<Request> MockExchange::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->requests;
}

std::vector<Request> MockExchange::requests(const Route& route) const {
  std::vector<Request> out;
  for (const Request& r : requests()) {
    if (matches(route, r)) out.push_back(r);
  }
  return out;
}

void MockExchange::reset() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->scripts.clear();
  impl_->requests.clear();
}

std::string envelope(const std::string& code, const std::string& msg, const std::string& dataJson) {
  nlohmann::json head = {{"code", code}, {"msg", msg}};
  std::string out = head.dump();  // {"code":..,"msg":..}
  if (dataJson.empty()) return out;
  out.pop_back();
  return out + ",\"data\":" + dataJson + "}";
}

std::string candleRows(int count, int64_t startMs, int64_t stepMs) {
  std::string out = "[";
  for (int i = count - 1; i >= 0; --i) {
    int64_t t = startMs + i * stepMs;
    double close = 100.0 + i;
    out += "[\"" + std::to_string(t) + "\",\"" + std::to_string(close - 0.5) + "\",\"" +
           std::to_string(close + 1) + "\",\"" + std::to_string(close - 1) + "\",\"" +
           std::to_string(close) + "\",\"12.5\",\"1250\",\"125000\",\"1\"]";
    if (i > 0) out += ",";
  }
  return out + "]";
}

}  // namespace perpsweep::mock
