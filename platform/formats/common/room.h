// A growing array of plain values that, unlike a std::vector, leaves its
// new room unset: what goes in is written once, straight into room made
// for its longest form, and the room is kept from one use to the next.
// Portable: no I/O, no state beyond its own.
#ifndef PLATFORM_FORMATS_COMMON_ROOM_H
#define PLATFORM_FORMATS_COMMON_ROOM_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <type_traits>

namespace platform {

// What a Room throws when what goes in would pass its limit.
struct RoomFull {};

template <class T>
class Room {
	static_assert(std::is_trivially_copyable_v<T>, "copied as bytes");

public:
	// Room for n more at the end; what is written there counts once
	// done() is given its end.
	T *room(size_t n)
	{
		if (cap_ - size_ < n) grow(n);
		return buf_.get() + size_;
	}
	void done(T *end) { size_ = static_cast<size_t>(end - buf_.get()); }
	// n more at the end, to be written at once.
	T *extend(size_t n)
	{
		T *at = room(n);
		size_ += n;
		return at;
	}
	void add(T x) { *extend(1) = x; }
	// What goes in stops at n (the room holds no more): past it, room()
	// throws RoomFull.  The check is made only where the room grows,
	// which it never does past the limit.
	void limit(size_t n) { limit_ = n; }
	void add(const T *p, size_t n) { std::memcpy(extend(n), p, n * sizeof(T)); }
	void clear() { size_ = 0; }
	void cut(size_t n) { size_ = std::min(n, size_); }
	size_t size() const { return size_; }
	bool empty() const { return size_ == 0; }
	const T *data() const { return buf_.get(); }
	const T &operator[](size_t i) const { return buf_[i]; }
	std::string_view view() const { return std::string_view(buf_.get(), size_); }

private:
	// Out of the way of room(), which must stay small enough to inline.
	[[gnu::noinline]] void grow(size_t n)
	{
		if (size_ > limit_ || n > limit_ - size_) throw RoomFull();
		size_t cap = std::min(std::max({2 * cap_, size_ + n, size_t(256)}), limit_);
		std::unique_ptr<T[]> b(new T[cap]);
		if (size_) std::memcpy(b.get(), buf_.get(), size_ * sizeof(T));
		buf_ = std::move(b);
		cap_ = cap;
	}

	std::unique_ptr<T[]> buf_;
	size_t size_ = 0, cap_ = 0, limit_ = SIZE_MAX;
};

} // namespace platform

#endif
