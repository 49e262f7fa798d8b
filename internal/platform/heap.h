// Knobs of the process's memory allocator for work that holds much for a while with many threads (a
// backup run and its upload tasks), so that its peak stays near what it really holds. Safe from any
// thread; each call acts on the whole process.
#pragma once

namespace tarn::platform {

// Caps the allocator's pools at two for the rest of the process's life. Each thread that allocates
// otherwise gets a pool of its own and what it frees stays in that pool, so a run's upload tasks
// leave behind room that the run's own thread can never reuse: on a first backup of 300,000 small
// files the cap took the peak from about 290 MB to 220 MB. Pools made before the call stay; call it
// before the threads start.
void BoundHeapPools();

// Hands the allocator's free room of every pool back to the system: for a long-lived process after
// a run's large lists are gone.
void ReturnFreeHeap();

}  // namespace tarn::platform
