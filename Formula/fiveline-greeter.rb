# This repository is its own Homebrew tap:
#   brew tap fiveline-greeter/fiveline-greeter https://github.com/fiveline-greeter/fiveline-greeter
#   brew install --HEAD fiveline-greeter/fiveline-greeter/fiveline-greeter
# Until the first release, the formula has only a head, the default branch.
# The release workflow adds the url and sha256 of each new release's own
# source archive, after which a plain `brew install` builds that release.
class FivelineGreeter < Formula
  desc "Small programs that write fixed text to standard output"
  homepage "https://github.com/fiveline-greeter/fiveline-greeter"
  license "MIT"
  head "https://github.com/fiveline-greeter/fiveline-greeter.git", branch: "main"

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
