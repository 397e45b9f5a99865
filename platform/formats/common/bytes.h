// Little-endian access to outside bytes, and its counterpart for the
// writers.  Portable: no I/O, no state.
#ifndef PLATFORM_FORMATS_COMMON_BYTES_H
#define PLATFORM_FORMATS_COMMON_BYTES_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform {

// The little-endian number of 1, 2, 4 or 8 bytes at p, which the caller
// has checked lie in its bytes.
inline uint16_t le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t le32(const uint8_t *p)
{
	return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
	       static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline uint64_t le64(const uint8_t *p) { return le32(p) | static_cast<uint64_t>(le32(p + 4)) << 32; }
// Of n bytes, n being 1, 2, 4 or 8 (0 for any other n).
inline uint64_t le(const uint8_t *p, size_t n)
{
	return n == 8 ? le64(p) : n == 4 ? le32(p) : n == 2 ? le16(p) : n == 1 ? p[0] : 0;
}

// A read-only window on outside bytes.  Every accessor checks its range
// and reports failure instead of reading past the end.
class Bytes {
public:
	Bytes() = default;
	Bytes(const uint8_t *data, size_t size) : data_(data), size_(size) {}
	template <class A>
	explicit Bytes(const std::vector<uint8_t, A> &v) : data_(v.data()), size_(v.size()) {}

	const uint8_t *data() const { return data_; }
	size_t size() const { return size_; }
	bool has(size_t off, size_t len) const { return off <= size_ && len <= size_ - off; }

	// The byte at off, 0 past the end.
	uint8_t u8(size_t off) const { return off < size_ ? data_[off] : 0; }
	bool u16(size_t off, uint16_t &out) const {
		if (!has(off, 2)) return false;
		out = le16(data_ + off);
		return true;
	}
	bool u32(size_t off, uint32_t &out) const {
		if (!has(off, 4)) return false;
		out = le32(data_ + off);
		return true;
	}
	bool u64(size_t off, uint64_t &out) const {
		if (!has(off, 8)) return false;
		out = le64(data_ + off);
		return true;
	}
	// The window [off, off + len), or an empty one when out of range.
	Bytes sub(size_t off, size_t len) const {
		return has(off, len) ? Bytes(data_ + off, len) : Bytes();
	}

private:
	const uint8_t *data_ = nullptr;
	size_t size_ = 0;
};

inline void put_u16(std::vector<uint8_t> &v, size_t off, uint16_t x) {
	v[off] = static_cast<uint8_t>(x);
	v[off + 1] = static_cast<uint8_t>(x >> 8);
}
inline void put_u32(std::vector<uint8_t> &v, size_t off, uint32_t x) {
	for (int i = 0; i < 4; i++) v[off + i] = static_cast<uint8_t>(x >> (8 * i));
}

} // namespace platform

#endif
