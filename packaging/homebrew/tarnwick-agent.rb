# Homebrew formula of tarnwick-agent. It builds the release's source tarball (made
# by `cpack --config build/CPackSourceConfig.cmake`) with CMake, the agent alone,
# and installs the binary, its manual page and a launchd service for
# `brew services`. Each release writes its tarball's address and SHA-256 here.
class TarnwickAgent < Formula
  desc "Print station agent of the Tarnwick service: receipts from the backend to the printer"
  homepage "https://tarnwick.app"
  url "https://tarnwick.app/downloads/tarnwick-agent-0.1.0.tar.gz"
  sha256 "0000000000000000000000000000000000000000000000000000000000000000"

  depends_on "cmake" => :build
  depends_on "ninja" => :build
  depends_on "nlohmann-json" => :build
  depends_on "pkgconf" => :build
  depends_on "libusb"
  depends_on :macos
  depends_on "utf8proc"
  # The system's libcurl, which trusts the Keychain's certificates.
  uses_from_macos "curl"

  def install
    # Homebrew's shared libusb and utf8proc, which this formula depends on (the
    # tarball links their static archives instead).
    args = %w[
      -DTARNWICK_BUILD_TESTS=OFF
      -DTARNWICK_BUILD_TOOLS=OFF
      -DTARNWICK_STATIC_DEPS=OFF
    ]
    system "cmake", "-S", ".", "-B", "build", "-G", "Ninja", *args, *std_cmake_args
    system "cmake", "--build", "build"
    system "cmake", "--install", "build"
    # The manual page and the launchd plist beside it name the binary: by its
    # path that stays the same across upgrades.
    inreplace [man1/"tarnwick-agent.1", pkgshare/"app.tarnwick.print-agent.plist"], prefix, opt_prefix
  end

  # A user agent: launchd runs it while its user is logged in, from login on, and
  # again 10 seconds after a crash or a fatal error, not after an orderly stop. An
  # agent not paired yet is not started (it would wait for a code no one can type).
  service do
    run ["/bin/sh", "-c",
         '[ -f "$HOME/Library/Application Support/tarnwick-rebates-print-agent/config.json" ] || exit 0; ' \
         'exec "$0"',
         opt_bin/"tarnwick-agent"]
    keep_alive successful_exit: false
    throttle_interval 10
    input_path "/dev/null"
    # The log goes to standard error; the agent rotates the file at 10 MiB itself
    # (older lines in tarnwick-agent.log.1), as nothing rotates a file launchd holds open.
    error_log_path var/"log/tarnwick-agent.log"
    log_path var/"log/tarnwick-agent.log"
    environment_variables TARNWICK_LOG_FILE: (var/"log/tarnwick-agent.log").to_s
  end

  test do
    # -h prints the usage on standard error and exits 0.
    output = shell_output("#{bin}/tarnwick-agent -h 2>&1")
    assert_match "Usage of #{bin}/tarnwick-agent:", output
    %w[-backend -pair -printer -reset].each { |option| assert_match "  #{option}", output }
    # A wrong option exits 2.
    shell_output("#{bin}/tarnwick-agent -no-such-option 2>&1", 2)
  end
end
