// The keys of startup disks being made or getting their files back: while a
// key is here, its entry is not removed and its disk is not made twice.
#pragma once

#include <map>
#include <mutex>
#include <string>

namespace volimod {

class KeysInUse {
public:
    void add(const std::string& key) {
        std::lock_guard lock(mutex_);
        ++counts_[key];
    }
    void remove(const std::string& key) {
        std::lock_guard lock(mutex_);
        auto found = counts_.find(key);
        if (found == counts_.end()) return;
        if (--found->second <= 0) counts_.erase(found);
    }
    bool contains(const std::string& key) const {
        std::lock_guard lock(mutex_);
        return counts_.contains(key);
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, int> counts_;
};

// Holds a key in use for as long as it lives.
class KeyInUse {
public:
    KeyInUse(KeysInUse& keys, std::string key) : keys_(keys), key_(std::move(key)) { keys_.add(key_); }
    ~KeyInUse() { keys_.remove(key_); }
    KeyInUse(const KeyInUse&) = delete;
    KeyInUse& operator=(const KeyInUse&) = delete;

private:
    KeysInUse& keys_;
    std::string key_;
};

}  // namespace volimod
