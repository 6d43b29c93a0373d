# Sourced by scripts/test, scripts/fuzz and scripts/sanitize.

# Says how long a phase took: on stderr, and as a line of $SALVO_TIMES (the CI's summary) when set.
phase_time() {  # phase, seconds
  echo "time: $1 $2 s" >&2
  if [[ -n "${SALVO_TIMES:-}" ]]; then printf '%-24s %5d s\n' "$1" "$2" >>"$SALVO_TIMES"; fi
}

# How many test processes run at once: most integration and end-to-end tests spend their time
# waiting out sale leads, so twice the cores (at most 8); SALVO_TEST_JOBS=N sets it.
test_jobs() {
  local n=$(($(nproc) * 2))
  echo "${SALVO_TEST_JOBS:-$((n > 8 ? 8 : n))}"
}
