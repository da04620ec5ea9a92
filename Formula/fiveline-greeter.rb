# This repository is its own Homebrew tap:
#   brew tap fiveline-greeter/fiveline-greeter https://github.com/fiveline-greeter/fiveline-greeter
#   brew install fiveline-greeter
# The release workflow sets url and sha256 to each new release's source archive.
class FivelineGreeter < Formula
  desc "Two small programs that write fixed text to standard output"
  homepage "https://github.com/fiveline-greeter/fiveline-greeter"
  url "https://github.com/fiveline-greeter/fiveline-greeter/releases/download/v1.0.0/fiveline-greeter-1.0.0.tar.gz"
  sha256 "0000000000000000000000000000000000000000000000000000000000000000"
  license "MIT"

  depends_on "cmake" => :build

  def install
    system "cmake", "-S", ".", "-B", "build", *std_cmake_args
    system "cmake", "--build", "build"
    system "cmake", "--install", "build"
  end

  test do
    assert_equal "tome\tjack\ntome\njack\ntome\\jack\ntome\"jack\n中华人民共和国\r我爱\n",
                 shell_output("#{bin}/fiveline")
    assert_equal "Hello, World!\n", shell_output("#{bin}/greeter")
  end
end
