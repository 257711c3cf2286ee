/*
 * Draws standard normal values from a SeededRng by the ziggurat method, which covers the bell
 * curve with 256 layers of equal area. One 64-bit word picks a layer and a position in it, and a
 * candidate well inside the layer is returned at once. Otherwise the edge of the layer is tested
 * against the curve, or, for the bottom layer, a separate loop samples the tail beyond R. The
 * number of words drawn thus varies with the values, so changing a comparison or the order of
 * draws can shift the later samples from that generator.
 */
#include "src/vector/muvera/standard_normal.h"

#include <bit>
#include <cmath>
#include <cstdint>

namespace ruvonex::vector::muvera {
namespace {

// Must stay equal to X[1]: the bottom layer returns values below X[1] directly and the tail loop
// returns values from R outward, so a difference would leave a gap or an overlap.
constexpr double R = 3.6541528853610088;  // start of the tail

// X[1] = R, X[0] = V / exp(−R²/2) with V = 0.00492867323399, then
// X[i+1] = sqrt(−2·ln(V / X[i] + exp(−X[i]²/2))) for i = 1 … 254, X[256] = 0,
// all in double precision. Kept as literals so that the samples do not depend
// on how a C library rounds the 254 chained evaluations.
constexpr std::array<double, 257> ZIGGURAT_X = {
    0x1.f493b78164498p+1, 0x1.d3bb48209ad33p+1, 0x1.b981f3878f995p+1,
    0x1.a8fdc7894718cp+1, 0x1.9cbee014050dfp+1, 0x1.92ee0946f3d1ap+1,
    0x1.8ab0fbfaa7412p+1, 0x1.839030529e9c6p+1, 0x1.7d42df4d6c5c3p+1,
    0x1.779955608fd5bp+1, 0x1.72728f05f70d7p+1, 0x1.6db6b8d09d896p+1,
    0x1.69540be9fdbedp+1, 0x1.653ce7b0060dfp+1, 0x1.61669cf86140fp+1,
    0x1.5dc8a243ac693p+1, 0x1.5a5c08b718342p+1, 0x1.571b1a94ad95ap+1,
    0x1.54011523a7359p+1, 0x1.5109f53e9a131p+1, 0x1.4e3250dcd7dccp+1,
    0x1.4b7739d6b4eccp+1, 0x1.48d62759c383dp+1, 0x1.464ce44a72e74p+1,
    0x1.43d98155452d1p+1, 0x1.417a49cb9d9f6p+1, 0x1.3f2dbaa60e871p+1,
    0x1.3cf27b316f883p+1, 0x1.3ac7570ae7cb8p+1, 0x1.38ab3925634a9p+1,
    0x1.369d27a339bc1p+1, 0x1.349c405ae0606p+1, 0x1.32a7b5e6897e9p+1,
    0x1.30becd256a217p+1, 0x1.2ee0db1a96c02p+1, 0x1.2d0d43196ce88p+1,
    0x1.2b4375329fd27p+1, 0x1.2982ecd770131p+1, 0x1.27cb2faa84bcbp+1,
    0x1.261bcc7764b62p+1, 0x1.24745a4ac8e8bp+1, 0x1.22d477a6fc63bp+1,
    0x1.213bc9d04beb3p+1, 0x1.1fa9fc2e2cb18p+1, 0x1.1e1ebfbe4a036p+1,
    0x1.1c99ca9719877p+1, 0x1.1b1ad777f2157p+1, 0x1.19a1a564edd5ap+1,
    0x1.182df74d203f5p+1, 0x1.16bf93b9de06ep+1, 0x1.1556448601f9dp+1,
    0x1.13f1d69c3fab5p+1, 0x1.129219bbb4e64p+1, 0x1.1136e04206156p+1,
    0x1.0fdffefa690b2p+1, 0x1.0e8d4cf115675p+1, 0x1.0d3ea34aa2df9p+1,
    0x1.0bf3dd1eec4f7p+1, 0x1.0aacd7571b15ap+1, 0x1.0969708e892d0p+1,
    0x1.082988f631e79p+1, 0x1.06ed023a716b0p+1, 0x1.05b3bf6ada3acp+1,
    0x1.047da4e3ee5dbp+1, 0x1.034a983a8f2a6p+1, 0x1.021a8028fb929p+1,
    0x1.00ed447d3903dp+1, 0x1.ff859c118d567p+0, 0x1.fd360d22fc6aep+0,
    0x1.faebb187101b4p+0, 0x1.f8a6604897644p+0, 0x1.f665f20c8dff6p+0,
    0x1.f42a40fb72bc7p+0, 0x1.f1f328ac23146p+0, 0x1.efc086101ca9bp+0,
    0x1.ed923761084f7p+0, 0x1.eb681c0f74c90p+0, 0x1.e94214b2a9c5cp+0,
    0x1.e72002f97db41p+0, 0x1.e501c99c1ae6fp+0, 0x1.e2e74c4ea23a7p+0,
    0x1.e0d06fb49ae98p+0, 0x1.debd195520a7ep+0, 0x1.dcad2f8fc2520p+0,
    0x1.daa0999204a4dp+0, 0x1.d8973f4d7d74dp+0, 0x1.d691096e7cc94p+0,
    0x1.d48de1533a181p+0, 0x1.d28db1037ca23p+0, 0x1.d0906328b6a39p+0,
    0x1.ce95e3068bacap+0, 0x1.cc9e1c73bb0eap+0, 0x1.caa8fbd367ccdp+0,
    0x1.c8b66e0eb8000p+0, 0x1.c6c6608ec60b5p+0, 0x1.c4d8c136de693p+0,
    0x1.c2ed7e5f05369p+0, 0x1.c10486cebefa2p+0, 0x1.bf1dc9b81874ap+0,
    0x1.bd3936b2e992ep+0, 0x1.bb56bdb84fdbep+0, 0x1.b9764f1e5cf51p+0,
    0x1.b797db93f6101p+0, 0x1.b5bb541ce14a1p+0, 0x1.b3e0aa0dfe361p+0,
    0x1.b207cf09a6f7ep+0, 0x1.b030b4fc37800p+0, 0x1.ae5b4e18b89dep+0,
    0x1.ac878cd5acc36p+0, 0x1.aab563e9fc731p+0, 0x1.a8e4c64a00726p+0,
    0x1.a715a724a7f4dp+0, 0x1.a547f9e0b90efp+0, 0x1.a37bb21a29d81p+0,
    0x1.a1b0c39f90b75p+0, 0x1.9fe7226faa6eap+0, 0x1.9e1ec2b6f486dp+0,
    0x1.9c5798cd5ad43p+0, 0x1.9a919933f6d92p+0, 0x1.98ccb892dfdbfp+0,
    0x1.9708ebb70a936p+0, 0x1.954627903758cp+0, 0x1.9384612eeddb8p+0,
    0x1.91c38dc2855bcp+0, 0x1.9003a297387bcp+0, 0x1.8e44951443c0ap+0,
    0x1.8c865aba0de35p+0, 0x1.8ac8e92059192p+0, 0x1.890c35f47c831p+0,
    0x1.875036f7a4f7ep+0, 0x1.8594e1fd1c628p+0, 0x1.83da2ce896f32p+0,
    0x1.82200dac85645p+0, 0x1.80667a486b99ep+0, 0x1.7ead68c73ae15p+0,
    0x1.7cf4cf3daf1d9p+0, 0x1.7b3ca3c8ae294p+0, 0x1.7984dc8ba8bcbp+0,
    0x1.77cd6faefc22dp+0, 0x1.7616535e540adp+0, 0x1.745f7dc70bc13p+0,
    0x1.72a8e5168e1a6p+0, 0x1.70f27f78b3573p+0, 0x1.6f3c43161c483p+0,
    0x1.6d86261289f28p+0, 0x1.6bd01e8b30f36p+0, 0x1.6a1a229507dcfp+0,
    0x1.6864283b0fbf7p+0, 0x1.66ae257c960d3p+0, 0x1.64f8104b6f00cp+0,
    0x1.6341de8a27a41p+0, 0x1.618b860a2e8ffp+0, 0x1.5fd4fc89f270fp+0,
    0x1.5e1e37b2f5545p+0, 0x1.5c672d17d3b48p+0, 0x1.5aafd2323e2fbp+0,
    0x1.58f81c60e4c4cp+0, 0x1.574000e552644p+0, 0x1.558774e1b7925p+0,
    0x1.53ce6d56a2c3dp+0, 0x1.5214df20a50d8p+0, 0x1.505abef5e1a6dp+0,
    0x1.4ea0016386a9cp+0, 0x1.4ce49acb2d5fdp+0, 0x1.4b287f6020506p+0,
    0x1.496ba3248525ep+0, 0x1.47adf9e6685eap+0, 0x1.45ef773ca8993p+0,
    0x1.44300e83bf25ap+0, 0x1.426fb2da63591p+0, 0x1.40ae571e05f24p+0,
    0x1.3eebede721aacp+0, 0x1.3d2869855dd80p+0, 0x1.3b63bbfb7fc17p+0,
    0x1.399dd6fb270e9p+0, 0x1.37d6abe05165dp+0, 0x1.360e2baca1034p+0,
    0x1.3444470261b6ap+0, 0x1.3278ee1f4755fp+0, 0x1.30ac10d6e0469p+0,
    0x1.2edd9e8cb647fp+0, 0x1.2d0d862e172a1p+0, 0x1.2b3bb62b7e880p+0,
    0x1.29681c7199017p+0, 0x1.2792a661d8bcdp+0, 0x1.25bb40ca92399p+0,
    0x1.23e1d7de97a07p+0, 0x1.2206572c47d17p+0, 0x1.2028a99405610p+0,
    0x1.1e48b93e088dcp+0, 0x1.1c666f8f7deb3p+0, 0x1.1a81b51ee20a3p+0,
    0x1.189a71a788c7ep+0, 0x1.16b08bfc3d191p+0, 0x1.14c3e9f8e41d8p+0,
    0x1.12d470730bf74p+0, 0x1.10e203294c4bdp+0, 0x1.0eec84b15b64dp+0,
    0x1.0cf3d664b796dp+0, 0x1.0af7d84bc0d06p+0, 0x1.08f8690719efdp+0,
    0x1.06f565b7249f9p+0, 0x1.04eea9e164ed4p+0, 0x1.02e40f5393759p+0,
    0x1.00d56e041db89p+0, 0x1.fd8537df97991p-1, 0x1.f956d9e87202bp-1,
    0x1.f51f654d83c88p-1, 0x1.f0de784efa595p-1, 0x1.ec93abdf8c395p-1,
    0x1.e83e93379ad08p-1, 0x1.e3debb5d2292dp-1, 0x1.df73aa9f0ae8dp-1,
    0x1.dafce0022edeep-1, 0x1.d679d29e3510dp-1, 0x1.d1e9f0e7fe5f7p-1,
    0x1.cd4c9fe7151cap-1, 0x1.c8a13a531630bp-1, 0x1.c3e70f95872e0p-1,
    0x1.bf1d62abea23bp-1, 0x1.ba4368e51bb30p-1, 0x1.b5584874191dap-1,
    0x1.b05b16d127fd5p-1, 0x1.ab4ad6e0f24bap-1, 0x1.a62676d76d6f5p-1,
    0x1.a0eccdca3ab98p-1, 0x1.9b9c98e37c43bp-1, 0x1.96347822b1818p-1,
    0x1.90b2ea94dc2a8p-1, 0x1.8b1649e7a632cp-1, 0x1.855cc5341f023p-1,
    0x1.7f845ad45d397p-1, 0x1.798ad10b200f0p-1, 0x1.736dad345c6b6p-1,
    0x1.6d2a291feca73p-1, 0x1.66bd261a2377ep-1, 0x1.60231cfd82f9bp-1,
    0x1.59580a70673c9p-1, 0x1.5257562196c1cp-1, 0x1.4b1bb363c898dp-1,
    0x1.439ef8dfe170ap-1, 0x1.3bd9ec1a11c06p-1, 0x1.33c3fc055e9edp-1,
    0x1.2b52e38621b30p-1, 0x1.227a28f78456ap-1, 0x1.192a6973f450ap-1,
    0x1.0f5053b004b4ep-1, 0x1.04d32278c832ep-1, 0x1.f32482d4807a6p-2,
    0x1.dac2f5a6f3120p-2, 0x1.c004d2f328d93p-2, 0x1.a230c2e46389ep-2,
    0x1.801fce827fac5p-2, 0x1.57cb9383ae550p-2, 0x1.250af3c200a69p-2,
    0x1.b8d0be3d69918p-3, 0x0.0p+0,
};

// F[i] = exp(−X[i]²/2), except F[3] and F[94], which sit one unit in the last
// place below that value; F[0] is never read.
constexpr std::array<double, 257> ZIGGURAT_F = {
    0x1.f4a946f0d1e27p-12, 0x1.4a605b6b9f70fp-10, 0x1.55f9f43c1d644p-9,
    0x1.08a1f03b0d9d7p-8, 0x1.69ea8d90cf658p-8, 0x1.ce160f8ecbd47p-8,
    0x1.1a5922995660bp-7, 0x1.4eb96421b129fp-7, 0x1.841040d8df3cap-7,
    0x1.ba48d274febdcp-7, 0x1.f152a4f734696p-7, 0x1.1490334606b67p-6,
    0x1.30d388daba032p-6, 0x1.4d6eaf2fbf966p-6, 0x1.6a5daf40c0f87p-6,
    0x1.879d1b6011823p-6, 0x1.a529f4e234a42p-6, 0x1.c301983cd6ea9p-6,
    0x1.e121adb82f964p-6, 0x1.ff881d7191a2cp-6, 0x1.0f1982e96be0fp-5,
    0x1.1e9059f1fac92p-5, 0x1.2e27ce83e3a4fp-5, 0x1.3ddf2ce993869p-5,
    0x1.4db5d0e1174f2p-5, 0x1.5dab23cf2ff69p-5, 0x1.6dbe9b3992600p-5,
    0x1.7defb77af80c9p-5, 0x1.8e3e02a691375p-5, 0x1.9ea90f929b758p-5,
    0x1.af3079038c597p-5, 0x1.bfd3e0f289491p-5, 0x1.d092efeae600ap-5,
    0x1.e16d547b2c47cp-5, 0x1.f262c2b6ce583p-5, 0x1.01b979e31226fp-4,
    0x1.0a4ed2c15d631p-4, 0x1.12f14d0f259e6p-4, 0x1.1ba0cbe97ce08p-4,
    0x1.245d344dd5460p-4, 0x1.2d266cf9b7a28p-4, 0x1.35fc5e4d989d0p-4,
    0x1.3edef2326e83cp-4, 0x1.47ce1401b7223p-4, 0x1.50c9b06fa7e17p-4,
    0x1.59d1b5774bb6bp-4, 0x1.62e612485a445p-4, 0x1.6c06b7369a3e7p-4,
    0x1.753395aaa6d7fp-4, 0x1.7e6ca013f4e4dp-4, 0x1.87b1c9dbf893ep-4,
    0x1.9103075a50413p-4, 0x1.9a604dc9dc0fep-4, 0x1.a3c9933eacaf5p-4,
    0x1.ad3ece9cb6128p-4, 0x1.b6bff78f34fb7p-4, 0x1.c04d0680b802cp-4,
    0x1.c9e5f493be6bdp-4, 0x1.d38abb9be0731p-4, 0x1.dd3b561776082p-4,
    0x1.e6f7bf29b1feap-4, 0x1.f0bff29528b67p-4, 0x1.fa93ecb6ba232p-4,
    0x1.0239d5406be88p-3, 0x1.072f94bb9023dp-3, 0x1.0c2b33d524dd1p-3,
    0x1.112cb1da2b434p-3, 0x1.16340e5a87443p-3, 0x1.1b4149275c58ap-3,
    0x1.20546251885e5p-3, 0x1.256d5a283a9d2p-3, 0x1.2a8c3137a53a6p-3,
    0x1.2fb0e847c7863p-3, 0x1.34db805b4fafap-3, 0x1.3a0bfaae928d4p-3,
    0x1.3f4258b698410p-3, 0x1.447e9c203c9b4p-3, 0x1.49c0c6cf6238ep-3,
    0x1.4f08dade376a4p-3, 0x1.5456da9c8c09dp-3, 0x1.59aac88f3775cp-3,
    0x1.5f04a76f8df6fp-3, 0x1.64647a2ae4e9cp-3, 0x1.69ca43e2250e8p-3,
    0x1.6f3607e96a72fp-3, 0x1.74a7c9c7b1751p-3, 0x1.7a1f8d3690665p-3,
    0x1.7f9d5621fd650p-3, 0x1.852128a8200b0p-3, 0x1.8aab09192e973p-3,
    0x1.903afbf756425p-3, 0x1.95d105f6ae788p-3, 0x1.9b6d2bfd36b63p-3,
    0x1.a10f7322decf1p-3, 0x1.a6b7e0b1996dfp-3, 0x1.ac667a2578a1bp-3,
    0x1.b21b452cd4505p-3, 0x1.b7d647a87a72bp-3, 0x1.bd9787abe8fdep-3,
    0x1.c35f0b7d91641p-3, 0x1.c92cd99725a10p-3, 0x1.cf00f8a5eec4bp-3,
    0x1.d4db6f8b2cf92p-3, 0x1.dabc455c81015p-3, 0x1.e0a381645f35fp-3,
    0x1.e6912b228c089p-3, 0x1.ec854a4ca21c2p-3, 0x1.f27fe6cea202ap-3,
    0x1.f88108cb8bb6bp-3, 0x1.fe88b89e01ed8p-3, 0x1.024b7f6c7baf9p-2,
    0x1.0555f22433149p-2, 0x1.0863b8f908b9bp-2, 0x1.0b74d88b28c36p-2,
    0x1.0e8955987541ap-2, 0x1.11a134fcf6f75p-2, 0x1.14bc7bb353ab8p-2,
    0x1.17db2ed54a239p-2, 0x1.1afd539c33ea1p-2, 0x1.1e22ef618d06bp-2,
    0x1.214c079f81cf7p-2, 0x1.2478a1f182fe8p-2, 0x1.27a8c414e0385p-2,
    0x1.2adc73e96934ep-2, 0x1.2e13b77215be5p-2, 0x1.314e94d5b4bbep-2,
    0x1.348d125fa283fp-2, 0x1.37cf368086b2cp-2, 0x1.3b1507cf19c77p-2,
    0x1.3e5e8d08f2cbbp-2, 0x1.41abcd135d515p-2, 0x1.44fccefc38117p-2,
    0x1.485199fadc80dp-2, 0x1.4baa35710fafep-2, 0x1.4f06a8ebfcd13p-2,
    0x1.5266fc2539c94p-2, 0x1.55cb3703d62d1p-2, 0x1.5933619d751bcp-2,
    0x1.5c9f843772671p-2, 0x1.600fa74813828p-2, 0x1.6383d377c4babp-2,
    0x1.66fc11a2633afp-2, 0x1.6a786ad894727p-2, 0x1.6df8e8612b6ecp-2,
    0x1.717d93ba9cccdp-2, 0x1.7506769c81eafp-2, 0x1.78939af92c0f3p-2,
    0x1.7c250aff48400p-2, 0x1.7fbad11b949adp-2, 0x1.8354f7faa7fc5p-2,
    0x1.86f38a8accdf4p-2, 0x1.8a9693fdf061cp-2, 0x1.8e3e1fcba6703p-2,
    0x1.91ea39b344260p-2, 0x1.959aedbe1183bp-2, 0x1.9950484193ad3p-2,
    0x1.9d0a55e1f0f53p-2, 0x1.a0c923947011ep-2, 0x1.a48cbea213e9ep-2,
    0x1.a85534aa55844p-2, 0x1.ac2293a5fdbd7p-2, 0x1.aff4e9ea20806p-2,
    0x1.b3cc462b3b5fcp-2, 0x1.b7a8b780798d0p-2, 0x1.bb8a4d671f4cdp-2,
    0x1.bf7117c61f2dep-2, 0x1.c35d26f1db70fp-2, 0x1.c74e8bb0163b2p-2,
    0x1.cb45573c135cbp-2, 0x1.cf419b4aeea8ep-2, 0x1.d3436a102a142p-2,
    0x1.d74ad6427709cp-2, 0x1.db57f320beac8p-2, 0x1.df6ad4776cfd2p-2,
    0x1.e3838ea603307p-2, 0x1.e7a236a4f5d07p-2, 0x1.ebc6e20bdba59p-2,
    0x1.eff1a717f2c62p-2, 0x1.f4229cb301990p-2, 0x1.f859da7a9a13dp-2,
    0x1.fc9778c7c5ff1p-2, 0x1.006dc85b91cdep-1, 0x1.02931e18bd539p-1,
    0x1.04bbcafa69335p-1, 0x1.06e7dccf09138p-1, 0x1.091761d99b381p-1,
    0x1.0b4a68d7130b1p-1, 0x1.0d81010419aaap-1, 0x1.0fbb3a232b228p-1,
    0x1.11f924831795cp-1, 0x1.143ad105f04d3p-1, 0x1.168051286962ap-1,
    0x1.18c9b709b99bdp-1, 0x1.1b17157402fa1p-1, 0x1.1d687fe54f920p-1,
    0x1.1fbe0a992f702p-1, 0x1.2217ca9305a04p-1, 0x1.2475d5a913eccp-1,
    0x1.26d8429056971p-1, 0x1.293f28e9432dbp-1, 0x1.2baaa14d7fc57p-1,
    0x1.2e1ac55eaa449p-1, 0x1.308fafd64a29fp-1, 0x1.33097c970a541p-1,
    0x1.358848bf5bd57p-1, 0x1.380c32bda6eadp-1, 0x1.3a955a6633c57p-1,
    0x1.3d23e10afa266p-1, 0x1.3fb7e9958cdc7p-1, 0x1.425198a35d3b3p-1,
    0x1.44f114a49abddp-1, 0x1.479685fdfc714p-1, 0x1.4a42172dccb23p-1,
    0x1.4cf3f4f49c91ep-1, 0x1.4fac4e8213283p-1, 0x1.526b55a65eabbp-1,
    0x1.55313f08e1e03p-1, 0x1.57fe4264d0f30p-1, 0x1.5ad29acc8e01cp-1,
    0x1.5dae86f4b84fep-1, 0x1.609249880ae0ap-1, 0x1.637e2985595dfp-1,
    0x1.667272a936f1ep-1, 0x1.696f75e51c96bp-1, 0x1.6c7589e63eb25p-1,
    0x1.6f850baeb0dfbp-1, 0x1.729e5f44002a7p-1, 0x1.75c1f0771708dp-1,
    0x1.78f033ca14bc9p-1, 0x1.7c29a779d0627p-1, 0x1.7f6ed4b218395p-1,
    0x1.82c050f577355p-1, 0x1.861ebfc3863d6p-1, 0x1.898ad48bb899ap-1,
    0x1.8d0554fe6b8dcp-1, 0x1.908f1bd322352p-1, 0x1.94291c21c3052p-1,
    0x1.97d4657623514p-1, 0x1.9b9228d24c563p-1, 0x1.9f63bee65e399p-1,
    0x1.a34aafdf6780cp-1, 0x1.a748bd5519883p-1, 0x1.ab5fef17af9c6p-1,
    0x1.af92a3f6dc413p-1, 0x1.b3e3a8235bfdap-1, 0x1.b85653a90e040p-1,
    0x1.bceeb4ee2d08dp-1, 0x1.c1b1cd9efb947p-1, 0x1.c6a5eceaa82b8p-1,
    0x1.cbd33a8a84602p-1, 0x1.d144978a24289p-1, 0x1.d70920658fa12p-1,
    0x1.dd36fa70635f9p-1, 0x1.e3f11e0296bb2p-1, 0x1.eb7545b6e5a2dp-1,
    0x1.f446ac97c0265p-1, 0x1.0000000000000p+0,
};

// Reinterprets the bits as an IEEE 754 double without converting the number. Callers set the top
// 12 bits to a fixed sign and exponent and fill the 52 mantissa bits at random, which spreads
// values evenly over one interval.
double from_bits(std::uint64_t bits) { return std::bit_cast<double>(bits); }

// A double in (0, 1).
double open01(SeededRng& rng) {
  // The random bits give a value in [1, 2) in steps of 2^-52. Subtracting 1 - 2^-53 instead of 1
  // moves the result up by half a step, so it runs from 2^-53 to 1 - 2^-53. Excluding 0 matters
  // because the caller takes logarithms: the smallest input gives about -36.7 rather than minus
  // infinity.
  return from_bits((rng.next_u64() >> 12) | 0x3FF0000000000000ull) - (1.0 - 0x1p-53);
}

}  // namespace

const std::array<double, 257>& ziggurat_x() { return ZIGGURAT_X; }
const std::array<double, 257>& ziggurat_f() { return ZIGGURAT_F; }

// Picks points evenly inside the layers and returns the horizontal position of the first one that
// lies under the curve. The quickest path uses one 64-bit word, an edge test a second, and the
// tail two more for each attempt.
double standard_normal(SeededRng& rng) {
  // A rejected candidate starts over with a new layer. Retrying within the same layer would give
  // every layer an equal share of the results, although they hold different amounts of the area
  // under the curve.
  for (;;) {
    const std::uint64_t bits = rng.next_u64();
    // Eight bits choose evenly among layers 0 to 255, which fits their equal areas. The position
    // below uses only bits 12 to 63, so it is independent of the layer.
    const std::size_t i = bits & 255;
    // A double in [−1, 1): exponent of [2, 4), then shifted down by 3.
    const double u = from_bits((bits >> 12) | 0x4000000000000000ull) - 3.0;
    // The sign comes from u, so one table of positive widths serves both halves of the curve. With
    // i = 0 and u = 0.5, x is about 3.91 × 0.5 = 1.96.
    const double x = u * ZIGGURAT_X[i];
    // Within X[i + 1] the whole height of the layer lies under the curve, so no further check is
    // needed. In layer 0 the bound is R: 1.96 is returned, whereas u = 0.95 gives about 3.72 and
    // goes on to the tail. In layer 255 the bound X[256] is 0, so each candidate there takes the
    // edge test.
    if (std::fabs(x) < ZIGGURAT_X[i + 1]) return x;
    // The bottom layer is a strip of width R plus the tail, treated as one rectangle of width X[0]
    // with the same area. About 6.6 % of its draws land beyond R and stand for the tail; x is then
    // discarded and only the sign of u is kept.
    if (i == 0) {
      double xt;
      for (;;) {
        // Separate statements fix the order of the two draws. A retry takes both afresh, since
        // keeping either would skew the result.
        const double a = open01(rng);
        const double c = open01(rng);
        // The logarithm is negative, so -xt is an exponentially distributed distance beyond R with
        // rate R. For a = 0.5 it is 0.693 / 3.654 = 0.19.
        xt = std::log(a) / R;
        const double y = std::log(c);
        // Equivalent to c <= exp(-xt² / 2). This probability times the exponential density has the
        // shape of exp(-(R - xt)² / 2), the normal tail. With a = c = 0.5 the test reads 1.39 >=
        // 0.036 and passes.
        if (-2.0 * y >= xt * xt) break;
      }
      // As xt is not positive, both branches move outward: for xt = -0.19 the result is -3.84 or
      // 3.84.
      return u < 0.0 ? xt - R : R - xt;
    }
    // The height needs a fresh word, because the first one already fixed i and u. Its top 53 bits
    // give a value in [0, 1) without rounding.
    const double g = static_cast<double>(rng.next_u64() >> 11) * 0x1p-53;
    // F rises with i, so the difference is negative: g = 0 gives the top of the layer, F[i + 1],
    // and g near 1 approaches the bottom, F[i]. For i = 255 the heights run from about 0.977 to 1,
    // and g = 0.5 gives 0.989; x = 0.1 is accepted because the curve there is at 0.995, while x =
    // 0.2 is rejected at 0.980. Layer 0 has returned by now, so i is at least 1.
    if (g * (ZIGGURAT_F[i] - ZIGGURAT_F[i + 1]) + ZIGGURAT_F[i + 1] < std::exp((x * x) * -0.5)) {
      return x;
    }
  }
}

// Narrows only the finished sample, so it uses up the same words of rng as standard_normal, and
// swapping one for the other does not shift the stream.
float standard_normal_f32(SeededRng& rng) { return static_cast<float>(standard_normal(rng)); }

}  // namespace ruvonex::vector::muvera
