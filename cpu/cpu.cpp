/*
 * cpu: how busy the processors were over five seconds.
 *
 * Two snapshots of the System performance object, five seconds apart;
 * its total processor time counter grows with idle time, so the busy
 * fraction is 1 - (idle time gained) / (time passed).  Where the System
 * object has no such counter, as on every Windows since 2000, the two
 * snapshots are of the Processor object instead, and the counter that of
 * its "_Total" instance.
 */
#include <stdio.h>

#include "sample.h"
#include "win32.h"

int
main(void)
{
	BYTE lpData[100000];
	DWORD lpcbData, lpType;
	LONG result;
	const BYTE *perfdatablock, *system, *counterstart, *total;
	DWORD time1[2], counter1[2], time2[2], counter2[2];
	unsigned long long ltime1, lcounter1, ltime2, lcounter2;
	double busy;
	const char *error;
	int processor;

	lpcbData = 100000;
	result = RegQueryValueExA(HKEY_PERFORMANCE_DATA, "2", NULL, &lpType, lpData, &lpcbData);
	if (result != 0) {
		printf("Error opening System performance object, rc=%i.\n", (int)result);
		return 1;
	}
	error = findcounter(lpData, lpcbData, &perfdatablock, &system, &counterstart);
	processor = error != NULL && inprocessorobject(lpData, lpcbData, error);
	if (processor) {
		lpcbData = 100000;
		result = RegQueryValueExA(HKEY_PERFORMANCE_DATA, "238", NULL, &lpType, lpData,
		    &lpcbData);
		if (result != 0) {
			printf("Error opening Processor performance object, rc=%i.\n", (int)result);
			RegCloseKey(HKEY_PERFORMANCE_DATA);
			return 1;
		}
		error = findprocessor(lpData, lpcbData, &perfdatablock, &total, &counterstart);
		if (!error)
			error = takeprocessorsample(perfdatablock, lpcbData, total, counterstart, time1,
			    counter1);
	} else if (!error)
		error = takesample(perfdatablock, lpcbData, system, counterstart, time1, counter1);
	if (!error) {
		Sleep(5000);
		/*
		 * The first query left the size of its own snapshot here; the
		 * second may well be larger.
		 */
		lpcbData = 100000;
		result = RegQueryValueExA(HKEY_PERFORMANCE_DATA, processor ? "238" : "2", NULL,
		    &lpType, lpData, &lpcbData);
		if (result != 0) {
			if (processor)
				printf("Error opening Processor performance object, rc=%i.\n",
				    (int)result);
			else
				printf("Error opening System performance object, rc=%i.\n",
				    (int)result);
			RegCloseKey(HKEY_PERFORMANCE_DATA);
			return 1;
		}
		if (processor) {
			/* Searched afresh: instances need not keep their places. */
			error = findprocessor(lpData, lpcbData, &perfdatablock, &total,
			    &counterstart);
			if (!error)
				error = takeprocessorsample(perfdatablock, lpcbData, total,
				    counterstart, time2, counter2);
		} else
			error = takesample(perfdatablock, lpcbData, system, counterstart, time2,
			    counter2);
	}
	if (!error) {
		ltime1 = joinhalves(time1);
		lcounter1 = joinhalves(counter1);
		ltime2 = joinhalves(time2);
		lcounter2 = joinhalves(counter2);
		error = busyfraction(ltime1, lcounter1, ltime2, lcounter2, &busy);
	}
	RegCloseKey(HKEY_PERFORMANCE_DATA);
	if (error) {
		printf("%s", error);
		return 1;
	}
	printf("%.2f\n", busy);
	/* A result that never reached its reader is no result. */
	if (fflush(stdout) != 0 || ferror(stdout))
		return 1;
	return 0;
}
