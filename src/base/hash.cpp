#include "hash.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <uuid/uuid.h>

#include "blake3.h"

namespace hash {

namespace {

std::string to_hex(const unsigned char* bytes, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(size * 2, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0x0f];
    }
    return out;
}

std::string blake3_finish(blake3_hasher& hasher) {
    std::array<unsigned char, BLAKE3_OUT_LEN> out{};
    blake3_hasher_finalize(&hasher, out.data(), out.size());
    return to_hex(out.data(), out.size());
}

EVP_MD_CTX* as_md(void* ctx) { return static_cast<EVP_MD_CTX*>(ctx); }

// Hands a regular file's contents to `consume` 64 KiB at a time. The file is opened without
// waiting and looked at first: a FIFO would hold the caller until someone writes to it, and a
// device such as /dev/zero never ends, so anything but a regular file is refused (`EINVAL`).
template <class Consume>
Status read_in_pieces(const std::filesystem::path& path, Consume consume) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return error::IoFailure::from_errno(errno);
    struct stat st {};
    const int err = ::fstat(fd, &st) != 0 ? errno : (S_ISREG(st.st_mode) ? 0 : EINVAL);
    if (err != 0) {
        ::close(fd);
        return error::IoFailure::from_errno(err);
    }
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(::fdopen(fd, "rb"), &std::fclose);
    if (!file) {
        const int err = errno;
        ::close(fd);
        return error::IoFailure::from_errno(err);
    }
    std::array<char, 64 * 1024> buffer;
    for (;;) {
        std::size_t got = std::fread(buffer.data(), 1, buffer.size(), file.get());
        consume(buffer.data(), got);
        if (got < buffer.size()) {
            if (std::ferror(file.get())) return error::IoFailure::from_errno(errno ? errno : EIO);
            return {};
        }
    }
}

}  // namespace

std::string blake3_hex(std::string_view bytes) {
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, bytes.data(), bytes.size());
    return blake3_finish(hasher);
}

Result<std::string> blake3_file_hex(const std::filesystem::path& path) {
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    QL_TRY(read_in_pieces(path, [&](const char* data, std::size_t size) { blake3_hasher_update(&hasher, data, size); }));
    return blake3_finish(hasher);
}

std::string sha256_hex(std::string_view bytes) {
    Sha256 sha;
    sha.update(bytes);
    return sha.finish_hex();
}

Result<std::string> sha256_file_hex(const std::filesystem::path& path) {
    Sha256 sha;
    QL_TRY(read_in_pieces(path, [&](const char* data, std::size_t size) { sha.update(std::string_view(data, size)); }));
    return sha.finish_hex();
}

// EVP_sha256 is always available in OpenSSL's default provider; the context allocations only fail
// when memory is exhausted, and then nothing in this program can go on.
Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr || EVP_DigestInit_ex(as_md(ctx_), EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}

Sha256::~Sha256() { EVP_MD_CTX_free(as_md(ctx_)); }

void Sha256::update(std::string_view bytes) {
    if (!bytes.empty()) EVP_DigestUpdate(as_md(ctx_), bytes.data(), bytes.size());
}

std::string Sha256::finish_hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned int size = 0;
    EVP_DigestFinal_ex(as_md(ctx_), out.data(), &size);
    return to_hex(out.data(), size);
}

std::string uuid_v4() {
    uuid_t id;
    uuid_generate_random(id);
    char text[37];
    uuid_unparse_lower(id, text);
    return std::string(text, 36);
}

}  // namespace hash
