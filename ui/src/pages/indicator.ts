import { mount } from 'svelte';
import '../app.css';
import * as native from '../lib/native';
import { installTooltips } from '../lib/shell/tooltips';
import Indicator from './Indicator.svelte';

native.exposeForTests({ __korvelith: native });
installTooltips(document);
// The page reports ready once it follows the core's events (Indicator).
mount(Indicator, { target: document.getElementById('app')! });
