#pragma once

// What a busy line writer does when descriptor 1 refuses a write with
// EAGAIN, before it makes the write again: each fixture here defines it
// with a different busy wait, never blocking until the descriptor can take
// bytes.
void after_eagain();
