#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lock.h"

namespace {
using Clock = std::chrono::steady_clock;

// A CLOCK_REALTIME deadline this many milliseconds from now.
timespec in_ms(long ms) {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    t.tv_sec += ms / 1000;
    t.tv_nsec += (ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec++;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

// Waits, bounded, until done() holds.
template <class F>
bool eventually(F done, int ms = 5000) {
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

// Another thread's attempt at the write lock within ms: 0 when it got it.
int other_writer(const SharedLock &l, long ms) {
    int rc = -1;
    std::thread t([&] {
        rc = l.timed_write_lock(in_ms(ms));
        if (rc == 0) l.unlock();
    });
    t.join();
    return rc;
}
}  // namespace

// More threads than slots, so some share a slot; readers see the two halves
// of the guarded pair equal and never meet a writer, writers meet nobody.
TEST(SharedLock, WriterExcludesReadersAndOtherWriters) {
    SharedLock l;
    long a = 0, b = 0;  // guarded: equal whenever the lock is free
    std::atomic<int> readers_in{0}, writers_in{0};
    std::atomic<int> faults{0};
    const int threads = (int)SharedLock::kSlots * 2 + 3;
    const int rounds = 2000;
    auto deadline = Clock::now() + std::chrono::seconds(20);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) {
        pool.emplace_back([&, t] {
            for (int i = 0; i < rounds && Clock::now() < deadline; i++) {
                if ((i + t) % 16 == 0) {
                    ASSERT_EQ(0, l.write_lock());
                    if (writers_in.fetch_add(1) != 0 || readers_in.load() != 0) faults++;
                    long v = a;
                    a = v + 1;
                    std::this_thread::yield();
                    b = v + 1;
                    writers_in.fetch_sub(1);
                    ASSERT_EQ(0, l.unlock());
                } else {
                    ASSERT_EQ(0, l.read_lock());
                    readers_in.fetch_add(1);
                    if (writers_in.load() != 0 || a != b) faults++;
                    readers_in.fetch_sub(1);
                    ASSERT_EQ(0, l.unlock());
                }
            }
        });
    }
    for (std::thread &t : pool) t.join();
    EXPECT_EQ(0, faults.load());
    EXPECT_EQ(a, b);
    EXPECT_GT(a, 0);
    EXPECT_EQ(0, other_writer(l, 1000));  // nothing left held
}

// A thread holding a read lock takes it again while a writer waits for that
// very thread: it must pass at once.  The writer gives up after its
// deadline, so a lock that made the nested reader wait fails here instead
// of hanging.
TEST(SharedLock, NestedReadPassesAWaitingWriter) {
    SharedLock l;
    ASSERT_EQ(0, l.read_lock());
    int writer_rc = -1;
    std::atomic<bool> writer_done{false};
    std::thread writer([&] {
        writer_rc = l.timed_write_lock(in_ms(3000));
        writer_done = true;
        if (writer_rc == 0) l.unlock();
    });
    ASSERT_TRUE(eventually([&] { return l.write_pending(); }));
    auto start = Clock::now();
    EXPECT_EQ(0, l.read_lock());
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
    EXPECT_FALSE(writer_done.load());  // still shut out by both holds
    EXPECT_EQ(0, l.unlock());
    EXPECT_FALSE(writer_done.load());
    EXPECT_EQ(0, l.unlock());
    writer.join();
    EXPECT_EQ(0, writer_rc);
}

// A writer waiting for a reader that stays holds new readers back only for
// a moment, then lets them on; it gets in once the readers have all left.
TEST(SharedLock, NewReadersPassAWriterKeptWaiting) {
    SharedLock l;
    ASSERT_EQ(0, l.read_lock());
    std::atomic<int> writer_rc{-1};
    std::thread writer([&] {
        int rc = l.timed_write_lock(in_ms(5000));
        writer_rc = rc;
        if (rc == 0) l.unlock();
    });
    ASSERT_TRUE(eventually([&] { return l.write_pending(); }));
    std::atomic<bool> reader_in{false};
    std::thread reader([&] {
        EXPECT_EQ(0, l.read_lock());
        reader_in = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        l.unlock();
    });
    EXPECT_TRUE(eventually([&] { return reader_in.load(); }, 2000));
    EXPECT_EQ(-1, writer_rc.load());
    EXPECT_EQ(0, l.unlock());
    reader.join();
    writer.join();
    EXPECT_EQ(0, writer_rc.load());
}

// A reader the writer waits for, waiting in turn on a mutex held by a thread
// that asks for a read lock behind the writer: the chain ends, nobody locks
// up, and the writer gets in at last.
TEST(SharedLock, ReaderWaitingThroughAnotherLockEndsTheChain) {
    SharedLock l;
    std::mutex other;
    std::unique_lock<std::mutex> other_held(other);
    std::atomic<bool> first_in{false}, second_done{false};
    std::thread first([&] {
        EXPECT_EQ(0, l.read_lock());
        first_in = true;
        { std::lock_guard<std::mutex> g(other); }
        l.unlock();
    });
    ASSERT_TRUE(eventually([&] { return first_in.load(); }));
    std::atomic<int> writer_rc{-1};
    std::thread writer([&] {
        writer_rc = l.timed_write_lock(in_ms(10000));
        if (writer_rc.load() == 0) l.unlock();
    });
    ASSERT_TRUE(eventually([&] { return l.write_pending(); }));
    // This thread holds the mutex the first reader waits for.
    std::thread second([&] {
        EXPECT_EQ(0, l.read_lock());
        l.unlock();
        second_done = true;
    });
    EXPECT_TRUE(eventually([&] { return second_done.load(); }, 3000));
    other_held.unlock();
    first.join();
    second.join();
    writer.join();
    EXPECT_EQ(0, writer_rc.load());
}

// Readers hammering the lock from many threads do not keep a writer out.
TEST(SharedLock, WriterGetsInWhileReadersKeepComing) {
    SharedLock l;
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 12; t++) {
        readers.emplace_back([&] {
            auto end = Clock::now() + std::chrono::seconds(10);
            while (!stop.load() && Clock::now() < end) {
                if (l.read_lock() != 0) return;
                std::this_thread::yield();
                l.unlock();
            }
        });
    }
    for (int i = 0; i < 20; i++) {
        int rc = l.timed_write_lock(in_ms(3000));
        EXPECT_EQ(0, rc) << "round " << i;
        if (rc != 0) break;
        l.unlock();
    }
    stop = true;
    for (std::thread &t : readers) t.join();
}

// unlock() releases whatever this thread holds: a write lock it took, else
// one of its read locks.  Asking for the lock in a way that could only wait
// for oneself answers EDEADLK, as a pthread rwlock does.
TEST(SharedLock, UnlockReleasesWhatTheThreadHolds) {
    struct Case {
        const char *steps;  // r: read_lock, w: write_lock, u: unlock
        std::vector<int> rcs;
        char left;  // what is held afterwards: 0, 'r' (reads) or 'w'
    };
    const Case cases[] = {
        {"ru", {0, 0}, 0},
        {"wu", {0, 0}, 0},
        {"rru", {0, 0, 0}, 'r'},  // one read still held
        {"rruu", {0, 0, 0, 0}, 0},
        {"w", {0}, 'w'},
        {"wr", {0, EDEADLK}, 'w'},
        {"wru", {0, EDEADLK, 0}, 0},  // the unlock is the write's
        {"rw", {0, EDEADLK}, 'r'},
        {"rwu", {0, EDEADLK, 0}, 0},
        {"wuru", {0, 0, 0, 0}, 0},
        {"ruwu", {0, 0, 0, 0}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.steps);
        SharedLock l;
        int held = 0;
        std::string s = c.steps;
        for (size_t i = 0; i < s.size(); i++) {
            int rc = s[i] == 'r' ? l.read_lock() : s[i] == 'w' ? l.write_lock() : l.unlock();
            EXPECT_EQ(c.rcs[i], rc) << "step " << i;
            if (rc == 0) held += s[i] == 'u' ? -1 : 1;
        }
        EXPECT_EQ(c.left != 0 ? ETIMEDOUT : 0, other_writer(l, 100));
        // Another reader gets in beside held reads, and only after a write.
        std::atomic<int> rc{-1};
        std::thread r([&] {
            rc = l.read_lock();
            if (rc == 0) l.unlock();
        });
        if (c.left == 'w') {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            EXPECT_EQ(-1, rc.load());
        } else {
            r.join();
            EXPECT_EQ(0, rc.load());
        }
        while (held-- > 0) l.unlock();
        if (r.joinable()) r.join();
        EXPECT_EQ(0, rc.load());
        EXPECT_EQ(0, other_writer(l, 1000));
    }
}
