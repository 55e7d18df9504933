# The options the package passes to CMake, for the test to compare.
show-cmake-options:
	@echo "CMAKE_OPTIONS $(strip $(CMAKE_OPTIONS))"
