// The owned descriptor, watched from the far end of a pipe: the read end sees end-of-file exactly
// when the last owner of the write end has closed it.
#include "platform/descriptor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include <gtest/gtest.h>

namespace {

struct Pipe {
    descriptor::Owned read;
    descriptor::Owned write;
};

Pipe make_pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    return Pipe{descriptor::Owned(fds[0]), descriptor::Owned(fds[1])};
}

// True once every write end is closed (end-of-file); false while one is still open (no data yet).
bool writer_closed(const descriptor::Owned& read) {
    char c;
    return ::read(read.get(), &c, 1) == 0;
}

TEST(Descriptor, ClosesOnceWhateverWayItsOwnershipEnds) {
    {
        auto p = make_pipe();
        { descriptor::Owned gone = std::move(p.write); }
        EXPECT_FALSE(p.write.open());
        EXPECT_TRUE(writer_closed(p.read)) << "destroyed";
    }
    {
        auto p = make_pipe();
        p.write.reset();
        EXPECT_TRUE(writer_closed(p.read)) << "reset";
        p.write.reset();  // harmless a second time
    }
    {
        auto p = make_pipe();
        auto other = make_pipe();
        other.write = std::move(p.write);
        EXPECT_TRUE(writer_closed(other.read)) << "the target's own descriptor is closed on move assignment";
        EXPECT_FALSE(writer_closed(p.read)) << "the moved descriptor stays open in its new owner";
        other.write = std::move(other.write);
        EXPECT_TRUE(other.write.open()) << "self-assignment keeps it";
        other.write.reset();
        EXPECT_TRUE(writer_closed(p.read));
    }
    {
        auto p = make_pipe();
        int raw = -1;
        {
            descriptor::Owned w = std::move(p.write);
            raw = w.release();
        }
        EXPECT_FALSE(writer_closed(p.read)) << "released, so the caller still holds it";
        ::close(raw);
        EXPECT_TRUE(writer_closed(p.read));
    }
}

}  // namespace
