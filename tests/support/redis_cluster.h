// A Redis Cluster of a test's own: three primaries, each a RedisServer on a
// free loopback port with cluster mode on, joined by redis-cli and ready
// once every node reports the cluster ok. Stopped with its servers.
#pragma once

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/redis_server.h"

namespace tolvexap::testing {

class RedisCluster {
 public:
  explicit RedisCluster(int primaries = 3) {
    RedisServerOptions options;
    options.extra = {"--cluster-enabled", "yes", "--cluster-node-timeout", "2000"};
    std::vector<std::string> create = {"redis-cli", "--cluster", "create"};
    for (int i = 0; i < primaries; ++i) {
      nodes_.push_back(std::make_unique<RedisServer>(options));
      create.push_back("127.0.0.1:" + std::to_string(nodes_.back()->Port()));
    }
    create.push_back("--cluster-yes");
    const RunResult made = RunToExit(create, std::chrono::seconds(60));
    if (!made.ExitedWith(0)) throw std::runtime_error("redis-cli --cluster create failed: " + made.out + made.errors);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!AllOk()) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the cluster did not become ok");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  RedisServer& Node(std::size_t i) { return *nodes_.at(i); }
  std::size_t Size() const { return nodes_.size(); }

 private:
  bool AllOk() const {
    for (const auto& node : nodes_) {
      const RedisValue info = node->Command({"CLUSTER", "INFO"});
      if (info.text.find("cluster_state:ok") == std::string::npos) return false;
    }
    return true;
  }

  std::vector<std::unique_ptr<RedisServer>> nodes_;
};

}  // namespace tolvexap::testing
