// Unnamed counting semaphores, private to the process.
#pragma once
#include <semaphore.h>

#include <cstdint>

typedef sem_t Semaphore;

void initSemaphore(Semaphore* s, unsigned count);
void deleteSemaphore(Semaphore* s);
void waitSemaphore(Semaphore* s);
void postSemaphore(Semaphore* s);
// 1 when a unit was taken, 0 when the count was zero. Never blocks.
int trywaitSemaphore(Semaphore* s);
// Takes a unit if one becomes available within spinNs nanoseconds, watching
// the count without sleeping; 1 when taken, 0 when the time ran out. For a
// consumer whose producer is running on another CPU at that moment: waking a
// sleeping thread costs more than a short wait on that CPU.
int spinwaitSemaphore(Semaphore* s, int64_t spinNs);
