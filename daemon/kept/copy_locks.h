// The locks of the saved copies, one for each key: a save, a bringing back
// on request or a removal of a disk's copies holds its key, so two of them
// never work on one key's files at once ("{key}.tar.new" above all), while
// the copies of other disks, another user's among them, go on meanwhile.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace volimod {

class CopyLocks {
    struct Taken {};  // the key was taken already

public:
    // Holds one key from its making to its end.
    class Held {
    public:
        Held(CopyLocks& locks, std::string key) : locks_(&locks), key_(std::move(key)) { locks_->take(key_); }
        Held(CopyLocks& locks, std::string key, Taken) : locks_(&locks), key_(std::move(key)) {}
        ~Held() {
            if (locks_) locks_->give_back(key_);
        }
        Held(Held&& other) noexcept : locks_(std::exchange(other.locks_, nullptr)), key_(std::move(other.key_)) {}
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
        Held& operator=(Held&&) = delete;
        const std::string& key() const { return key_; }

    private:
        CopyLocks* locks_;
        std::string key_;
    };

    // Waits while another thread holds the key.
    Held lock(const std::string& key) { return Held(*this, key); }
    // The key when no other thread holds it, without waiting: the one way a
    // thread that holds a key may take a second.
    std::optional<Held> try_lock(const std::string& key) {
        {
            std::lock_guard lock(mutex_);
            if (held_.contains(key)) return std::nullopt;
            held_.insert(key);
        }
        return std::optional<Held>(Held(*this, key, Taken{}));
    }

private:
    void take(const std::string& key) {
        std::unique_lock lock(mutex_);
        freed_.wait(lock, [&] { return !held_.contains(key); });
        held_.insert(key);
    }
    void give_back(const std::string& key) {
        {
            std::lock_guard lock(mutex_);
            held_.erase(key);
        }
        freed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable freed_;
    std::set<std::string> held_;
};

}  // namespace volimod
