/* Sums 1..10 with a multiply and a divide so the build exercises libgcc-free
   arithmetic; the result (55 * 3 / 5 = 33) lands in hello_result. */
volatile unsigned hello_result;

int main(void) {
  unsigned s = 0;
  for (unsigned i = 1; i <= 10; ++i) s += i;
  return (int)(s * 3u / 5u);
}
