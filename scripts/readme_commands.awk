# awk -f scripts/readme_commands.awk README.md
# Prints the README's build-and-install commands: the lines of the fenced
# block between <!-- readme-install: begin --> and <!-- readme-install: end -->,
# without the fences. The test command's readme stage and the package test
# that runs them without the test tools both read the block through this.
/<!-- readme-install: begin -->/ { inside = 1; next }
/<!-- readme-install: end -->/ { inside = 0 }
inside && /^```/ { fence = !fence; next }
inside && fence
