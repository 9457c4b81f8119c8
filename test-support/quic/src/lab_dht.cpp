// A private DHT for the namespace lab (qel/testing/natlab.hpp): one node on each "ip:port" given,
// each joined through the others, until the process is killed. It prints "up" once every node runs.
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dht.hpp"

int main(int argc, char** argv) {
    using qel::quic::dht::Node;
    const std::vector<std::string> listen(argv + 1, argv + argc);
    if (listen.empty()) {
        std::cerr << "usage: qel_lab_dht ip:port...\n";
        return 2;
    }
    std::vector<std::unique_ptr<Node>> nodes;
    for (const auto& where : listen) {
        qel::quic::dht::Config c;
        for (const auto& other : listen) {
            if (other != where) c.bootstrap.push_back(other);
        }
        c.listen = where;
        c.private_network = true;
        auto node = Node::start(std::move(c));
        if (!node) {
            std::cerr << "qel_lab_dht: " << where << ": " << node.error().message << "\n";
            return 1;
        }
        nodes.push_back(std::move(*node));
    }
    std::cout << "up" << std::endl;
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
