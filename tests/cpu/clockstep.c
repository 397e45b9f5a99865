/*
 * Preloaded by tests to step the wall clock while a program runs, as an
 * administrator or NTP would: from two seconds after the program starts,
 * every reading of the wall clock is CLOCK_STEP_SECONDS (3600 unless
 * set; negative steps back) away from the truth.  The clocks that do not
 * follow the wall clock are left alone.
 */
#define _GNU_SOURCE
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static struct timespec start;

__attribute__((constructor)) static void
started(void)
{
	syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &start);
}

static long
step(void)
{
	struct timespec now;
	const char *s;

	syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now);
	if (now.tv_sec - start.tv_sec < 2)
		return 0;
	s = getenv("CLOCK_STEP_SECONDS");
	return s ? strtol(s, NULL, 10) : 3600;
}

int
clock_gettime(clockid_t id, struct timespec *ts)
{
	if (syscall(SYS_clock_gettime, id, ts) != 0)
		return -1;
	if (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE)
		ts->tv_sec += step();
	return 0;
}

int
gettimeofday(struct timeval *tv, void *tz)
{
	struct timespec ts;

	(void)tz;
	if (clock_gettime(CLOCK_REALTIME, &ts) != 0)
		return -1;
	tv->tv_sec = ts.tv_sec;
	tv->tv_usec = ts.tv_nsec / 1000;
	return 0;
}

time_t
time(time_t *t)
{
	struct timespec ts;

	clock_gettime(CLOCK_REALTIME, &ts);
	if (t)
		*t = ts.tv_sec;
	return ts.tv_sec;
}
